/*
 * A loopback HTTP/1.1 server for tests. The constructor binds an ephemeral port and starts
 * accept_loop on its own thread, which starts one serve thread per accepted socket. serve parses
 * each request with read_request, records it in requests_ under m_, then hands it to the handler
 * with a Connection over that socket. The destructor sets stopping_, shuts down every open socket
 * and the listener so blocked calls return, then joins the acceptor before the connection threads.
 */
#include "net/test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zefo::net::testing {

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Reads one request (head and Content-Length body). False on end of stream.
bool read_request(int fd, std::string& pending, ReceivedRequest& out) {
    char buf[65536];
    std::size_t head_end;
    // Reads until the blank line ending the head; bytes received beyond it stay in pending for the
    // body or the next request on this connection.
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = pending.substr(0, head_end);
    // The 4 skips the CRLF CRLF itself.
    pending.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    // The method runs up to the first space and the target up to the last: for "GET /a b
    // HTTP/1.1", sp1 is 3, sp2 is 8, and the target is "/a b".
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    out.method = request_line.substr(0, sp1);
    out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Starts after the request line. The last header has no trailing CRLF inside head, so it runs
    // to the end. Lines without a colon are skipped.
    while (line_end != std::string::npos) {
        const auto start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line =
            head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        out.headers.emplace_back(lower(std::string(trim(line.substr(0, colon)))),
                                 std::string(trim(std::string_view(line).substr(colon + 1))));
    }
    // A missing Content-Length means an empty body; a non-numeric one makes stoul throw.
    const std::size_t length = std::stoul(out.header("content-length").empty() ? "0" : out.header("content-length"));
    // Part or all of the body may already be in pending from the head reads.
    while (pending.size() < length) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
    }
    out.body = pending.substr(0, length);
    pending.erase(0, length);
    return true;
}

}  // namespace

std::string ReceivedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == lower(std::string(name))) return v;
    return {};
}

bool Connection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE; partial
        // sends are resumed from where they stopped.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Connection::respond(int status, std::string_view reason, std::string_view body, std::string_view extra_headers) {
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    reply += extra_headers;
    reply += "\r\n";
    reply += body;
    write(reply);
}

// shutdown rather than close: serve still owns the descriptor and closes it after its next read
// sees end of stream.
void Connection::close() { ::shutdown(fd_, SHUT_RDWR); }

void Connection::stall(std::chrono::milliseconds limit) {
    std::unique_lock lk(server_.m_);
    // The destructor sets stopping_ under m_ before notifying, so this wait cannot miss the
    // wake-up.
    server_.stop_cv_.wait_for(lk, limit, [&] { return server_.stopping_.load(); });
}

bool Connection::wait_peer_closed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (!server_.stopping_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // Polls in slices of at most 50 ms so stopping_ is rechecked. Data the client sends is
        // read and dropped; only end of stream or an error counts as closed.
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
        if (r > 0) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                ++server_.peer_closed_;
                return true;
            }
        }
    }
    return false;
}

TestServer::TestServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // sin_port is left 0, so bind picks a free port, which getsockname then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error(std::string("test server: ") + std::strerror(errno));
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, so every field accept_loop uses is already set.
    acceptor_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() {
    {
        std::lock_guard lk(m_);
        stopping_ = true;
        // Wakes serve threads blocked in recv; their descriptors are closed by serve itself.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    stop_cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    for (auto& t : threads_) t.join();
}

std::string TestServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> TestServer::requests() const {
    std::lock_guard lk(m_);
    return requests_;
}

std::uint16_t TestServer::unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);  // bound but never listening: connections are refused
    return ntohs(addr.sin_port);
}

void TestServer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        ++accepted_;
        // Checking stopping_ under m_ ensures no connection starts after the destructor's shutdown
        // pass, whose socket would otherwise stay open and block the join.
        std::lock_guard lk(m_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void TestServer::serve(int fd) {
    std::string pending;
    Connection conn(*this, fd);
    for (;;) {
        ReceivedRequest req;
        if (!read_request(fd, pending, req)) break;
        {
            std::lock_guard lk(m_);
            requests_.push_back(req);
        }
        handler_(req, conn);
        if (stopping_) break;
    }
    std::lock_guard lk(m_);
    // Removed under m_ before the close, so the destructor never shuts down a descriptor number
    // the system has already reused.
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
    ::close(fd);
}

}  // namespace zefo::net::testing
