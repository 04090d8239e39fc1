// The scripted HTTP test server with the reply helpers the model-engine and
// start-up tests use: each request goes to a handler that writes the raw
// reply, piece by piece if it likes, and the connection is closed after it,
// so a body without a length ends with the connection. Tests only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/http_server.hpp"

namespace zefo::models::testing {

struct HttpRequest {
    std::string method;
    std::string path;
    std::string headers;  // "name: value" lines, names in lower case
    std::string body;
};

class HttpConn {
public:
    explicit HttpConn(zefo::testing::Connection& conn) : conn_(conn) {}
    // Writes raw bytes; false when the peer has gone.
    bool write(std::string_view bytes) { return conn_.write(bytes); }
    // A status line and headers for a body that ends when the connection closes.
    bool head(int status, std::string_view reason = "OK", std::string_view content_type = "application/json") {
        return write("HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                     "\r\nContent-Type: " + std::string(content_type) + "\r\nConnection: close\r\n\r\n");
    }
    // A whole reply with Content-Length.
    bool reply(int status, std::string_view body, std::string_view reason = "OK") {
        return write("HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n") &&
               write(body);
    }

private:
    zefo::testing::Connection& conn_;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpConn&)>;

inline HttpRequest to_http_request(const zefo::testing::Request& r) {
    HttpRequest out{r.method, r.target, {}, r.body};
    for (const auto& [name, value] : r.headers) out.headers += name + ": " + value + "\r\n";
    return out;
}

class TestHttpServer {
public:
    explicit TestHttpServer(HttpHandler handler)
        : server_(std::in_place, [handler = std::move(handler)](const zefo::testing::Request& r,
                                                                 zefo::testing::Connection& c) {
              HttpConn conn(c);
              handler(to_http_request(r), conn);
              c.close();
          }),
          port_(server_->port()) {}

    bool ok() const { return true; }  // the server throws when it cannot listen
    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int request_count() const { return static_cast<int>(requests().size()); }
    std::vector<HttpRequest> requests() const {
        std::vector<HttpRequest> out;
        if (server_)
            for (const auto& r : server_->requests()) out.push_back(to_http_request(r));
        return out;
    }
    // Stops listening and waits for the running handlers; the port stays known.
    void stop() { server_.reset(); }

private:
    std::optional<zefo::testing::HttpServer> server_;
    std::uint16_t port_;
};

}  // namespace zefo::models::testing
