// A tiny HTTP/1.1 server on POSIX sockets for the stand-in programs, plain or
// TLS (OpenSSL). One thread per connection, one request per connection
// ("Connection: close").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ssl_st;  // OpenSSL's SSL

namespace zefo::standin {

struct Request {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // target before '?', percent-decoding not applied
    std::string query;   // after '?', possibly empty
    std::map<std::string, std::string> headers;  // names lower-cased
    std::vector<std::pair<std::string, std::string>> header_list;  // the same, in the order sent
    std::string body;

    std::string header(const std::string& lower_name) const;
    // Value of one query parameter (no percent-decoding), or empty.
    std::string query_param(const std::string& name) const;
};

// One accepted connection's byte stream: the socket, through TLS when ssl is set.
struct Io {
    int fd = -1;
    ::ssl_st* ssl = nullptr;
    long recv(char* buf, std::size_t n);  // > 0 bytes read; 0 or -1 at the end
    long send(const char* buf, std::size_t n);
};

// The answer side of one connection.
class Connection {
public:
    explicit Connection(Io io) : io_(io) {}

    // A whole reply with Content-Length.
    bool respond(int status, std::string_view content_type, std::string_view body);
    bool respond_json(int status, std::string_view json) {
        return respond(status, "application/json", json);
    }

    // A streamed reply (chunked transfer coding): start, chunks, end.
    bool start_stream(int status, std::string_view content_type);
    bool send_chunk(std::string_view data);
    bool end_stream();

    // Sends nothing more and holds the connection until the client closes it.
    void hold_until_closed();
    // Ends the connection at once, without an answer.
    void close_now();
    // Raw bytes (a reply written by hand).
    bool send_raw(std::string_view data) { return send_all(data); }

    int fd() const { return io_.fd; }

private:
    bool send_all(std::string_view data);
    Io io_;
};

using Handler = std::function<void(const Request&, Connection&)>;

class Server {
public:
    // Binds 127.0.0.1:port (or the address given) and listens. Returns 0 or
    // the errno of the failure.
    int listen(const std::string& address, std::uint16_t port);
    // Serves TLS with this certificate chain and key (PEM files); false when
    // they cannot be loaded. Call before run().
    bool use_tls(const std::string& cert_file, const std::string& key_file);
    // The port listened on (useful after listening on port 0).
    std::uint16_t port() const;
    // Accepts connections forever, each handled on a thread of its own.
    [[noreturn]] void run(Handler handler);

private:
    int fd_ = -1;
    void* tls_ = nullptr;  // SSL_CTX*
};

// Standard reason phrase of a status code ("Not Found"), or "Unknown".
const char* reason_phrase(int status);

}  // namespace zefo::standin
