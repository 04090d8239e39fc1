// The one HTTP/1.1 server of the tests and the stand-in programs: plain or
// TLS (OpenSSL), on a loopback address, one thread per connection, each
// request handed to a handler that writes the reply (whole, streamed, raw
// bytes, or nothing at all).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct ssl_st;      // OpenSSL's SSL
struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace zefo::testing {

struct Request {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // target before '?', not percent-decoded
    std::string query;   // after '?', possibly empty
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in the order sent
    std::string body;

    // The first value of a header (any case), "" when absent.
    std::string header(std::string_view name) const;
    // One query parameter (not percent-decoded), "" when absent.
    std::string query_param(std::string_view name) const;
};

// A certificate chain and its key, PEM.
struct TlsIdentity {
    std::string chain_pem;
    std::string key_pem;
    // Read from two PEM files; nullopt when either cannot be read.
    static std::optional<TlsIdentity> from_files(const std::string& chain_file, const std::string& key_file);
};

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port
    std::optional<TlsIdentity> tls;
    // Serve the next request of a connection after the handler returns;
    // false: one request per connection, replies say "Connection: close".
    bool keep_alive = true;
    // Header lines ("Name: value\r\n") added to every reply made by reply().
    std::string reply_headers;
    // Keep every request for requests() and hits(); a long-running stand-in
    // turns this off.
    bool record = true;

    // ServerOptions().with_tls(ca.server()).one_request_per_connection()
    ServerOptions& with_tls(TlsIdentity identity) {
        tls = std::move(identity);
        return *this;
    }
    ServerOptions& at(std::string loopback_address) {
        address = std::move(loopback_address);
        return *this;
    }
    ServerOptions& one_request_per_connection() {
        keep_alive = false;
        return *this;
    }
};

class HttpServer;

// The answer side of one connection.
class Connection {
public:
    // Raw bytes; false once the peer has gone.
    bool write(std::string_view bytes);
    // A whole reply with Content-Length (none for 204), `extra_headers` as
    // header lines ("Name: value\r\n").
    bool respond(int status, std::string_view reason, std::string_view body, std::string_view extra_headers = "");
    // A whole reply with the standard reason phrase, a Content-Type (none
    // when empty) and the server's reply headers.
    bool reply(int status, std::string_view content_type, std::string_view body);
    bool reply_json(int status, std::string_view json) { return reply(status, "application/json", json); }

    // A streamed reply (chunked transfer coding): start, chunks, end.
    bool start_stream(int status, std::string_view content_type);
    bool send_chunk(std::string_view data);
    bool end_stream();

    // Ends the connection (both directions) now, without an answer.
    void close();
    // Waits until the server stops or `limit` passed (a server that hangs).
    void stall(std::chrono::milliseconds limit);
    // Waits until the client closes the connection (true), the server stops
    // or `limit` passed (false). Without a limit it waits as long as it takes.
    bool wait_peer_closed(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    bool stopping() const;

private:
    friend class HttpServer;
    Connection(HttpServer& server, int fd, ::ssl_st* ssl) : server_(server), fd_(fd), ssl_(ssl) {}
    long recv(char* buf, std::size_t n);
    HttpServer& server_;
    int fd_;
    ::ssl_st* ssl_;
};

class HttpServer {
public:
    using Handler = std::function<void(const Request&, Connection&)>;

    // Listens and serves on threads of its own. Throws std::system_error
    // (with the errno, e.g. EADDRINUSE) when it cannot listen, and
    // std::runtime_error when the TLS identity cannot be loaded.
    explicit HttpServer(Handler handler, ServerOptions options = {});
    // Stops: ends every open connection and waits for the handlers.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" (https with TLS).
    std::string origin() const;
    std::string url(std::string_view path) const { return origin() + std::string(path); }

    // Every request served so far, in arrival order.
    std::vector<Request> requests() const;
    // How many requests asked for `path` (the target before '?').
    int hits(std::string_view path) const;
    int accepted() const { return accepted_.load(); }
    // Connections whose client closed them while a handler waited for it.
    int peer_closed() const { return peer_closed_.load(); }

    // Blocks the calling thread for as long as the server runs (a stand-in
    // program's main thread).
    void serve_forever();

    // A port on 127.0.0.1 where nothing listens.
    static std::uint16_t unused_port();

private:
    friend class Connection;
    void accept_loop();
    void serve(int fd);
    void reap_finished();

    Handler handler_;
    ServerOptions options_;
    ::ssl_ctx_st* tls_ = nullptr;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> peer_closed_{0};
    mutable std::mutex m_;
    std::condition_variable stop_cv_;
    std::vector<Request> requests_;
    std::vector<int> open_fds_;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> workers_;
    std::thread acceptor_;
};

// Standard reason phrase of a status code ("Not Found"), or "Unknown".
const char* reason_phrase(int status);

}  // namespace zefo::testing
