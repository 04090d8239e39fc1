// A small scripted HTTP/1.1 server on 127.0.0.1 for tests: each request is
// handed to a handler that writes the raw reply, piece by piece if it likes,
// and the connection is closed after it. Header-only; tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zefo::testkit {

// One parsed request as serve records it. The method and path come from the request line. The
// headers are the raw block without that line or the closing blank line. The body is read up to
// Content-Length.
struct HttpRequest {
    std::string method;
    std::string path;
    std::string headers;  // raw header block
    std::string body;
};

// The write side of one accepted connection; it does not close the descriptor, serve does that
// after the handler returns.
class HttpConn {
public:
    explicit HttpConn(int fd) : fd_(fd) {}
    // Writes raw bytes; false when the peer has gone.
    bool write(std::string_view bytes) {
        // Loops because send may take only part of the bytes; MSG_NOSIGNAL turns a closed peer
        // into an error rather than SIGPIPE, and that error returns false.
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // A status line and headers for a body that ends when the connection closes.
    bool head(int status, std::string_view reason = "OK",
              std::string_view content_type = "application/json") {
        // No Content-Length, with Connection: close, so the client reads the body until serve
        // closes the socket.
        std::string h = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                        "\r\nContent-Type: " + std::string(content_type) + "\r\nConnection: close\r\n\r\n";
        return write(h);
    }
    // A whole reply with Content-Length.
    bool reply(int status, std::string_view body, std::string_view reason = "OK") {
        std::string h = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        // The body is written only if the head went out.
        return write(h) && write(body);
    }

private:
    int fd_;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpConn&)>;

class TestHttpServer {
public:
    explicit TestHttpServer(HttpHandler handler, std::uint16_t port = 0) : handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        // On a bind or listen failure the socket is closed, ok() turns false, the port stays 0 and
        // no thread starts.
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 64) != 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
            return;
        }
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, once the socket is listening.
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~TestHttpServer() { stop(); }
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int request_count() const { return count_.load(); }
    // Copies under the lock, since workers append while it runs.
    std::vector<HttpRequest> requests() const {
        std::lock_guard lk(mu_);
        return seen_;
    }

    // Stops accepting and waits for the running handlers.
    void stop() {
        // exchange makes any later call, such as the destructor after an explicit stop, return at
        // once.
        if (stopping_.exchange(true)) return;
        // The accept loop sees the flag within one 50 ms poll. Joining it before the close keeps
        // accept off a closed descriptor, and no worker can be added after the swap.
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) ::close(listen_fd_);
        std::vector<std::thread> workers;
        {
            std::lock_guard lk(mu_);
            workers.swap(workers_);
        }
        // Joined outside the lock; a handler that is still looping keeps stop waiting.
        for (auto& w : workers) w.join();
    }

private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // A short poll timeout so the stopping flag is checked again.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lk(mu_);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        HttpRequest req;
        std::string data;
        char buf[4096];
        std::size_t header_end = std::string::npos;
        // Reads until the blank line that ends the headers. Five seconds of silence or a closed
        // peer ends the wait, and such a connection is neither recorded nor handled.
        while (header_end == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
            header_end = data.find("\r\n\r\n");
        }
        if (header_end != std::string::npos) {
            const auto line_end = data.find("\r\n");
            const auto line = data.substr(0, line_end);
            const auto sp1 = line.find(' ');
            // The request line is split at its first two spaces: method, path, version.
            const auto sp2 = line.find(' ', sp1 + 1);
            req.method = line.substr(0, sp1);
            req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
            req.headers = data.substr(line_end + 2, header_end - line_end - 2);
            std::size_t length = 0;
            // Both spellings are looked up; when both are present, the second one found sets the
            // length.
            for (std::string_view key : {"Content-Length: ", "content-length: "}) {
                const auto at = req.headers.find(key);
                if (at != std::string::npos) length = std::stoul(req.headers.substr(at + key.size()));
            }
            req.body = data.substr(header_end + 4);
            // Keeps reading until the announced length or a close; nothing limits the wait here.
            while (req.body.size() < length) {
                const auto n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.body.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lk(mu_);
                // Recorded before the handler runs, so requests() shows it while the handler is
                // still writing.
                seen_.push_back(req);
            }
            ++count_;
            HttpConn conn(fd);
            handler_(req, conn);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    HttpHandler handler_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    // Set once by stop; it ends the accept loop and makes further stop calls return at once.
    std::atomic<bool> stopping_{false};
    std::atomic<int> count_{0};
    std::thread thread_;
    // Guards workers_ and seen_; mutable so the const requests() can lock it.
    mutable std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<HttpRequest> seen_;
};

}  // namespace zefo::testkit
