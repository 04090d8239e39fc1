// A tiny HTTP/1.1 server on POSIX sockets for the stand-in programs.
// One thread per connection, one request per connection ("Connection: close").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace zefo::standin {

struct Request {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // target before '?', percent-decoding not applied
    std::string query;   // after '?', possibly empty
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;

    std::string header(const std::string& lower_name) const;
    // Value of one query parameter (no percent-decoding), or empty.
    std::string query_param(const std::string& name) const;
};

// The answer side of one connection.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}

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

    int fd() const { return fd_; }

private:
    bool send_all(std::string_view data);
    int fd_;
};

using Handler = std::function<void(const Request&, Connection&)>;

class Server {
public:
    // Binds 127.0.0.1:port (or the address given) and listens. Returns 0 or
    // the errno of the failure.
    int listen(const std::string& address, std::uint16_t port);
    // Accepts connections forever, each handled on a thread of its own.
    [[noreturn]] void run(Handler handler);

private:
    int fd_ = -1;
};

// Standard reason phrase of a status code ("Not Found"), or "Unknown".
const char* reason_phrase(int status);

}  // namespace zefo::standin
