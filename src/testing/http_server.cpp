/*
 * A small HTTP/1.1 test server, plain or over TLS. The constructor binds and starts an acceptor
 * thread; each accepted socket gets a worker thread that parses requests, records them, and hands
 * each one with a Connection to the handler. Connection writes whole or chunked replies and lets
 * handlers stall or wait for the client to close until the server stops. The recorded requests,
 * open descriptors and workers are guarded by the server's mutex. The destructor sets stopping,
 * shuts every open socket so blocked reads return, wakes stalls, then joins the acceptor and every
 * worker.
 */
#include "testing/http_server.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zefo::testing {

namespace {

// kMaxHead bounds how much is buffered while scanning for a head's end; kMaxBody bounds a
// Content-Length body or the running sum of chunks.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 256u * 1024 * 1024;

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Removes spaces and tabs at both ends, and a trailing carriage return.
std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The SSL_CTX of a server identity: the first certificate of the chain, the
// rest as its chain, and the key.
SSL_CTX* make_tls_context(const TlsIdentity& id) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    // The PEM chain is read from memory one certificate at a time: the first becomes the leaf, the
    // rest go to the extra chain.
    BIO* chain = BIO_new_mem_buf(id.chain_pem.data(), static_cast<int>(id.chain_pem.size()));
    bool ok = false;
    if (X509* leaf = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr)) {
        ok = SSL_CTX_use_certificate(ctx, leaf) == 1;
        X509_free(leaf);
        while (X509* more = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr))
            if (SSL_CTX_add_extra_chain_cert(ctx, more) != 1) X509_free(more);  // the context owns it on success
        ERR_clear_error();  // the end of the chain reads as an error
    }
    BIO_free(chain);
    BIO* key_bio = BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    // The key must load and match the leaf; ok is already false when no certificate could be read.
    ok = ok && key && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(key);
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Reads more bytes of the connection into `buf`; false at its end.
template <class Recv>
bool fill(Recv& recv, std::string& buf) {
    char tmp[16384];
    // A result of 0 or below means the end of the connection or a failure, and both stop reading.
    const long n = recv(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
}

template <class Recv>
bool read_line(Recv& recv, std::string& buf, std::string& line) {
    std::size_t pos;
    while ((pos = buf.find("\r\n")) == std::string::npos)
        if (buf.size() > kMaxHead || !fill(recv, buf)) return false;
    line = buf.substr(0, pos);
    buf.erase(0, pos + 2);
    return true;
}

// Reads one request (head, then a Content-Length or chunked body) from the
// connection; `buf` keeps what was read past it. False when the client went
// away or sent something that is not a request.
template <class Recv, class Send>
bool read_request(Recv& recv, Send& send, std::string& buf, Request& req) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (buf.size() > kMaxHead || !fill(recv, buf)) return false;
    const std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);

    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const std::size_t sp1 = request_line.find(' ');
    // Without a first space sp1 is npos, and searching from npos also gives npos, so the check
    // below rejects the line.
    const std::size_t sp2 = request_line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    req.method = request_line.substr(0, sp1);
    // "GET /a?b=1 HTTP/1.1" gives target "/a?b=1", path "/a" and query "b=1".
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view line =
            std::string_view(head).substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const std::size_t colon = line.find(':');
        // Lines without a colon are skipped. Names are trimmed and lower-cased so header() can
        // match them whatever their case.
        if (colon == std::string::npos) continue;
        req.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    }

    // The interim 100 Continue goes out before the body is read, since such a client holds its
    // body back until it gets that answer.
    if (lower(req.header("expect")) == "100-continue") {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        send(cont);
    }
    if (lower(req.header("transfer-encoding")).find("chunked") != std::string::npos) {
        for (;;) {
            std::string size_line;
            if (!read_line(recv, buf, size_line)) return false;
            // strtoull stops at the first non-hex character, so a size line "1a;x" reads as 26
            // bytes.
            const std::size_t size = std::strtoull(size_line.c_str(), nullptr, 16);
            // The size is tested alone first, so the sum cannot wrap.
            if (size > kMaxBody || req.body.size() + size > kMaxBody) return false;
            if (size == 0) {
                std::string trailer;
                do {
                    if (!read_line(recv, buf, trailer)) return false;
                } while (!trailer.empty());
                return true;
            }
            // Waits for the chunk's data plus its closing CRLF; the erase then drops both.
            while (buf.size() < size + 2)
                if (!fill(recv, buf)) return false;
            req.body.append(buf, 0, size);
            buf.erase(0, size + 2);
        }
    }
    const std::string length_text = req.header("content-length");
    if (!length_text.empty()) {
        const std::size_t length = std::strtoull(length_text.c_str(), nullptr, 10);
        if (length > kMaxBody) return false;
        // Bytes past the body stay in buf for the next request on a kept-alive connection.
        while (buf.size() < length)
            if (!fill(recv, buf)) return false;
        req.body = buf.substr(0, length);
        buf.erase(0, length);
    }
    return true;
}

}  // namespace

// The first header with that name wins; a missing header gives "", the same as an empty value.
std::string Request::header(std::string_view name) const {
    const std::string want = lower(name);
    for (const auto& [k, v] : headers)
        if (k == want) return v;
    return {};
}

std::string Request::query_param(std::string_view name) const {
    std::size_t pos = 0;
    // The <= also checks the empty pair after a trailing '&'; after the last pair pos passes size
    // and the loop ends. For query "a=1&b", asking for "b" returns "" and so does asking for "c".
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        const std::string_view pair = std::string_view(query).substr(pos, amp - pos);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : std::string(pair.substr(eq + 1));
        pos = amp + 1;
    }
    return {};
}

std::optional<TlsIdentity> TlsIdentity::from_files(const std::string& chain_file, const std::string& key_file) {
    auto chain = read_file(chain_file);
    auto key = read_file(key_file);
    if (!chain || !key) return std::nullopt;
    return TlsIdentity{std::move(*chain), std::move(*key)};
}

const char* reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

long Connection::recv(char* buf, std::size_t n) {
    for (;;) {
        if (ssl_) {
            // SSL_read takes an int, so the count is capped at 2^30; a close and an error both
            // report -1.
            const int got = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
            return got > 0 ? got : -1;
        }
        const ssize_t got = ::recv(fd_, buf, n, 0);
        // Interrupted receives retry; 0 is the peer's orderly close.
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

bool Connection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        long n;
        if (ssl_) {
            n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
        } else {
            // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE.
            n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
        }
        // A return of 0 or less ends the write with false; a partial write loops on the remaining
        // bytes.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool Connection::respond(int status, std::string_view reason, std::string_view body, std::string_view extra_headers) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    // A 204 gets neither a Content-Length nor a body.
    if (status != 204) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += extra_headers;
    // Without keep-alive the client is told the connection closes, which matches serve's loop
    // ending after one request.
    if (!server_.options_.keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    return write(head) && (status == 204 || write(body));
}

bool Connection::reply(int status, std::string_view content_type, std::string_view body) {
    std::string headers = server_.options_.reply_headers;
    // The content type goes before the configured reply headers.
    if (!content_type.empty()) headers = "Content-Type: " + std::string(content_type) + "\r\n" + headers;
    return respond(status, reason_phrase(status), body, headers);
}

bool Connection::start_stream(int status, std::string_view content_type) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    head += "Content-Type: " + std::string(content_type) + "\r\n" + server_.options_.reply_headers;
    // A stream always closes the connection afterwards; end_stream's zero-size chunk marks the end
    // of its body.
    head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    return write(head);
}

bool Connection::send_chunk(std::string_view data) {
    if (data.empty()) return true;  // an empty chunk would end the body
    char size[32];
    // A 300-byte chunk gets the size line "12c\r\n".
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return write(size) && write(data) && write("\r\n");
}

bool Connection::end_stream() { return write("0\r\n\r\n"); }

// Only shuts the socket down, which makes pending reads end; serve still closes the descriptor.
void Connection::close() { ::shutdown(fd_, SHUT_RDWR); }

bool Connection::stopping() const { return server_.stopping_.load(); }

void Connection::stall(std::chrono::milliseconds limit) {
    // Sleeps up to limit, but wakes at once when the destructor sets stopping and notifies.
    std::unique_lock lk(server_.m_);
    server_.stop_cv_.wait_for(lk, limit, [&] { return server_.stopping_.load(); });
}

bool Connection::wait_peer_closed(std::optional<std::chrono::milliseconds> limit) {
    // Without a limit the deadline is a year away, so in practice only stopping ends the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::hours(24 * 365));
    char buf[4096];
    while (!server_.stopping_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // Polls in slices of at most 50 ms so a stop is noticed. Readable input that reads as end
        // or error counts the peer as closed; any other data is read and dropped.
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50))) > 0 && recv(buf, sizeof buf) <= 0) {
            ++server_.peer_closed_;
            return true;
        }
    }
    return false;
}

HttpServer::HttpServer(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {
    // Writing to a client that has gone (TLS writes through the socket) must
    // fail, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    if (options_.tls) {
        tls_ = make_tls_context(*options_.tls);
        if (!tls_) throw std::runtime_error("test server: the certificate or key cannot be loaded");
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    // A failure of inet_pton becomes EINVAL so it takes the same cleanup and throw as a failed
    // bind.
    int err = ::inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) == 1 ? 0 : EINVAL;
    if (!err && (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                 ::listen(listen_fd_, 128) != 0))
        err = errno;
    socklen_t len = sizeof addr;
    // getsockname learns the actual port, which the system picks when options_.port is 0.
    if (!err && ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) err = errno;
    if (err) {
        ::close(listen_fd_);
        SSL_CTX_free(tls_);
        throw std::system_error(err, std::generic_category(),
                                "test server: cannot listen on " + options_.address + ":" + std::to_string(options_.port));
    }
    port_ = ntohs(addr.sin_port);
    // The acceptor starts last, once every member it uses is set.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
    {
        std::lock_guard lk(m_);
        stopping_ = true;
        // Done under the lock, so accept_loop cannot register a descriptor after this sweep; the
        // shutdowns wake workers blocked in recv.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    stop_cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    // Workers are joined only after the acceptor has ended, so the list no longer changes.
    for (auto& w : workers_) w.thread.join();
    SSL_CTX_free(tls_);
}

std::string HttpServer::origin() const {
    return std::string(tls_ ? "https" : "http") + "://" + options_.address + ":" + std::to_string(port_);
}

std::vector<Request> HttpServer::requests() const {
    std::lock_guard lk(m_);
    return requests_;
}

int HttpServer::hits(std::string_view path) const {
    std::lock_guard lk(m_);
    // A request counts when either its path without the query or its full target equals the
    // argument.
    return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                          [&](const Request& r) { return r.path == path || r.target == path; }));
}

void HttpServer::serve_forever() { acceptor_.join(); }

// Binds port 0 on loopback so the system picks a free port, then releases it and returns the
// number.
std::uint16_t HttpServer::unused_port() {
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

void HttpServer::reap_finished() {
    // Called with m_ held by accept_loop; it joins only workers that have flagged done, so it
    // never waits on a live connection.
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void HttpServer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            // Interrupted or aborted accepts retry, running out of descriptors waits 10 ms, and
            // any other error ends the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) {
                ::usleep(10000);
                continue;
            }
            return;
        }
        ++accepted_;
        std::lock_guard lk(m_);
        // Rechecked under the lock, since the destructor may have set stopping and swept open_fds_
        // after accept4 returned.
        if (stopping_) {
            ::close(fd);
            return;
        }
        reap_finished();
        open_fds_.push_back(fd);
        auto done = std::make_shared<std::atomic<bool>>(false);
        // done is shared with the thread so reap_finished can see its end without joining a thread
        // that is still running.
        workers_.push_back({std::thread([this, fd, done] {
                                serve(fd);
                                *done = true;
                            }),
                            done});
    }
}

void HttpServer::serve(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = nullptr;
    if (tls_) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            ssl = nullptr;
            ERR_clear_error();
            std::lock_guard lk(m_);
            // A failed handshake unregisters and closes the socket here, and the worker ends
            // without reading any request.
            open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
            ::close(fd);
            return;
        }
    }
    Connection conn(*this, fd, ssl);
    auto recv = [&](char* buf, std::size_t n) { return conn.recv(buf, n); };
    auto send = [&](std::string_view bytes) { return conn.write(bytes); };
    // pending carries bytes read past one request over to the next one.
    std::string pending;
    for (;;) {
        Request req;
        if (!read_request(recv, send, pending, req)) break;
        if (options_.record) {
            std::lock_guard lk(m_);
            requests_.push_back(req);
        }
        handler_(req, conn);
        // Stops after one request without keep-alive, or once the server is stopping.
        if (!options_.keep_alive || stopping_) break;
    }
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ERR_clear_error();
    }
    ::shutdown(fd, SHUT_WR);
    std::lock_guard lk(m_);
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
    ::close(fd);
}

}  // namespace zefo::testing
