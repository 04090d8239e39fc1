/*
 * A minimal HTTP/1.1 server. Server::listen binds an IPv4 socket and use_tls optionally loads a
 * certificate. run then accepts connections and hands each one to a detached thread. That thread
 * does the TLS handshake when a context is set, reads exactly one request with read_request, and
 * calls the handler with the Request and a Connection. After that it shuts the socket down and
 * closes it. Io hides whether bytes travel over the plain socket or through OpenSSL. Every reply
 * says "Connection: close", so a connection never carries a second request.
 */
#include "http_server.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zefo::standin {

namespace {

// A head has no terminator within 64 KiB is refused. A body is capped at 256 MiB, whether it comes
// chunked or by Content-Length.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 256u * 1024 * 1024;

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Trailing spaces, tabs and CR are removed, but only spaces and tabs are removed from the front.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

// Reads from the connection into `buf`; false on end of file or error.
bool fill(Io& io, std::string& buf) {
    // Takes whatever one recv returns, up to 16 KiB, so callers loop until they have enough.
    char tmp[16384];
    const long n = io.recv(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
}

// Only ensures that `need` bytes are buffered; the caller consumes them and erases them from buf.
bool read_exact(Io& fd, std::string& buf, std::size_t need) {
    while (buf.size() < need)
        if (!fill(fd, buf)) return false;
    return true;
}

// The line is returned without its CRLF and removed from buf. The call fails once over kMaxHead
// bytes have piled up with no CRLF.
bool read_line(Io& fd, std::string& buf, std::string& line) {
    std::size_t pos;
    while ((pos = buf.find("\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHead || !fill(fd, buf)) return false;
    }
    line = buf.substr(0, pos);
    buf.erase(0, pos + 2);
    return true;
}

// Reads one request; false when the client went away or sent garbage.
bool read_request(Io& fd, Request& req) {
    // Bytes read past the blank line stay in buf and are the start of the body.
    std::string buf;
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHead || !fill(fd, buf)) return false;
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);

    // Example: "GET /v1/traces?limit=2 HTTP/1.1" gives method GET, target "/v1/traces?limit=2",
    // path "/v1/traces" and query "limit=2". With no '?', the path is the whole target.
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const std::size_t sp1 = request_line.find(' ');
    const std::size_t sp2 = request_line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);

    // Lines with no colon are skipped. Names are lowercased so that header() lookups can use
    // lowercase keys.
    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        req.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
        req.header_list.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }

    // Clients that wait for this interim reply before sending the body would otherwise stall.
    if (lower(req.header("expect")) == "100-continue") {
        static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
        fd.send(cont, sizeof cont - 1);
    }

    if (lower(req.header("transfer-encoding")).find("chunked") != std::string::npos) {
        while (true) {
            std::string size_line;
            if (!read_line(fd, buf, size_line)) return false;
            // Parsing stops at the first non-hex character, so chunk extensions after ';' are
            // ignored. For example, "1a" means 26 data bytes followed by a CRLF.
            const std::size_t size = std::strtoull(size_line.c_str(), nullptr, 16);
            // The limit is checked before the chunk is read, so an oversized chunk is never
            // buffered.
            if (req.body.size() + size > kMaxBody) return false;
            // A zero-size chunk ends the body. The trailer lines after it are read and discarded
            // up to the empty line.
            if (size == 0) {
                std::string trailer;
                do {
                    if (!read_line(fd, buf, trailer)) return false;
                } while (!trailer.empty());
                return true;
            }
            if (!read_exact(fd, buf, size + 2)) return false;
            req.body.append(buf, 0, size);
            buf.erase(0, size + 2);
        }
    }
    const std::string cl = req.header("content-length");
    if (!cl.empty()) {
        // A non-numeric length parses as 0 and gives an empty body.
        const std::size_t len = std::strtoull(cl.c_str(), nullptr, 10);
        if (len > kMaxBody) return false;
        if (!read_exact(fd, buf, len)) return false;
        req.body = buf.substr(0, len);
    }
    return true;
}

}  // namespace

// Over TLS, errors and closes are both reported as -1. Plain recv retries on EINTR and returns 0
// when the peer closes in an orderly way.
long Io::recv(char* buf, std::size_t n) {
    while (true) {
        if (ssl) {
            const int got = SSL_read(ssl, buf, static_cast<int>(n));
            return got > 0 ? got : -1;
        }
        const ssize_t got = ::recv(fd, buf, n, 0);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

long Io::send(const char* buf, std::size_t n) {
    while (true) {
        if (ssl) {
            const int put = SSL_write(ssl, buf, static_cast<int>(n));
            return put > 0 ? put : -1;
        }
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // which would end the process.
        const ssize_t put = ::send(fd, buf, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        return put;
    }
}

std::string Request::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

// Walks the '&'-separated pairs in order and returns the value of the first match, without
// percent-decoding. With "limit=2&x", "x" gives "" and a missing name also gives "".
std::string Request::query_param(const std::string& name) const {
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        const std::string pair = query.substr(pos, amp - pos);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
        pos = amp + 1;
    }
    return {};
}

// Statuses not listed here get "Unknown" in the status line.
const char* reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

// send may write only part of the buffer, so the loop continues from where it stopped. Any failure
// aborts the whole write.
bool Connection::send_all(std::string_view data) {
    while (!data.empty()) {
        const long n = io_.send(data.data(), data.size());
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool Connection::respond(int status, std::string_view content_type, std::string_view body) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
    // Lets a page of another origin read the reply (the benchmarks' direct fetch).
    if (const char* cors = std::getenv("ZEFO_STANDIN_CORS"); cors && std::string_view(cors) == "1")
        head += "Access-Control-Allow-Origin: *\r\n";
    // The length is exact, and "Connection: close" tells the client that no further request will
    // be read.
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return send_all(head) && send_all(body);
}

bool Connection::start_stream(int status, std::string_view content_type) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    head += "Content-Type: " + std::string(content_type) + "\r\n";
    head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    return send_all(head);
}

// Example: a 300-byte payload goes out as "12c\r\n", the 300 bytes, then "\r\n".
bool Connection::send_chunk(std::string_view data) {
    if (data.empty()) return true;  // an empty chunk would end the body
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return send_all(size) && send_all(data) && send_all("\r\n");
}

// The zero-size chunk followed by an empty trailer ends the chunked body.
bool Connection::end_stream() { return send_all("0\r\n\r\n"); }

// Drains input until the peer closes or an error occurs, keeping the connection open without
// answering.
void Connection::hold_until_closed() {
    char tmp[4096];
    while (io_.recv(tmp, sizeof tmp) > 0) {
    }
}

// Shutting down both directions wakes any recv blocked on this socket. The descriptor itself is
// closed later by the connection's thread.
void Connection::close_now() { ::shutdown(io_.fd, SHUT_RDWR); }

// On failure the OpenSSL error queue is printed and the context freed, leaving tls_ unchanged.
// Only connections accepted after a successful call use TLS.
bool Server::use_tls(const std::string& cert_file, const std::string& key_file) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return false;
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        SSL_CTX_free(ctx);
        return false;
    }
    tls_ = ctx;
    return true;
}

// Reports the port actually bound, which is how a port chosen by the kernel for port 0 is found.
// It returns 0 if getsockname fails.
std::uint16_t Server::port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

// Returns 0 or an errno value. SO_REUSEADDR lets a restart bind a port still in TIME_WAIT, and an
// address that is not dotted IPv4 gives EINVAL.
int Server::listen(const std::string& address, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return errno;
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return EINVAL;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errno;
    if (::listen(fd_, 128) != 0) return errno;
    return 0;
}

void Server::run(Handler handler) {
    while (true) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            // Interrupted or aborted accepts are retried. When descriptors run out, it waits 10 ms
            // before retrying. Any other error ends the process.
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                if (errno == EMFILE || errno == ENFILE) ::usleep(10000);
                continue;
            }
            std::perror("accept");
            std::exit(1);
        }
        // The handler is copied into each thread. Threads are detached, so nothing waits for them.
        std::thread([c, handler, tls = static_cast<SSL_CTX*>(tls_)] {
            const int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Io io{c, nullptr};
            if (tls) {
                io.ssl = SSL_new(tls);
                SSL_set_fd(io.ssl, c);
                // A failed handshake closes the socket with no HTTP reply.
                if (SSL_accept(io.ssl) != 1) {
                    SSL_free(io.ssl);
                    ::close(c);
                    return;
                }
            }
            Request req;
            // A request that cannot be read or parsed gets no reply; the connection is just
            // closed.
            if (read_request(io, req)) {
                Connection conn(io);
                handler(req, conn);
            }
            // Sends the TLS close_notify before the socket is shut down and closed.
            if (io.ssl) {
                SSL_shutdown(io.ssl);
                SSL_free(io.ssl);
            }
            ::shutdown(c, SHUT_WR);
            ::close(c);
        }).detach();
    }
}

}  // namespace zefo::standin
