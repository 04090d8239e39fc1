// A small HTTP/1.1 server on 127.0.0.1 for the tests: one thread per
// connection, a handler per request that writes the raw reply.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zefo::net::testing {

struct ReceivedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    std::string header(std::string_view name) const;  // "" when absent
};

class TestServer;

// One accepted connection, handed to the handler.
class Connection {
  public:
    // Writes raw bytes; false when the peer has gone.
    bool write(std::string_view bytes);
    // A whole reply with Content-Length.
    void respond(int status, std::string_view reason, std::string_view body, std::string_view extra_headers = "");
    // Waits until the server stops or the limit passes (a server that hangs).
    void stall(std::chrono::milliseconds limit);
    // Ends the connection (both directions) now.
    void close();
    // Waits until the client closes the connection, for at most limit.
    bool wait_peer_closed(std::chrono::milliseconds limit);

  private:
    friend class TestServer;
    Connection(TestServer& s, int fd) : server_(s), fd_(fd) {}
    TestServer& server_;
    int fd_;
};

class TestServer {
  public:
    using Handler = std::function<void(const ReceivedRequest&, Connection&)>;
    explicit TestServer(Handler handler);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const;

    int accepted() const { return accepted_.load(); }
    std::vector<ReceivedRequest> requests() const;
    // The number of connections whose client closed them after the handler ran
    // or while it waited (see Connection::wait_peer_closed / stall).
    int peer_closed() const { return peer_closed_.load(); }

    // A port on 127.0.0.1 where nothing listens.
    static std::uint16_t unused_port();

  private:
    friend class Connection;
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> peer_closed_{0};
    mutable std::mutex m_;
    std::condition_variable stop_cv_;
    std::vector<ReceivedRequest> requests_;
    std::vector<int> open_fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace zefo::net::testing
