#pragma once
// Test support: a small HTTPS server on one loopback address that plays a
// remote site (WhatsApp Web) in GUI tests, with a self-signed certificate
// made at start for 127.0.0.1 and 127.0.0.2. Each connection serves one
// request, answered by the route handler.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zefo::whatsapp::testing {

struct HttpsResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// One certificate and key (PEM), valid for both loopback addresses.
struct TestCertificate {
    std::string cert_pem;
    std::string key_pem;
};
TestCertificate make_test_certificate();

class HttpsServer {
public:
    using Handler = std::function<HttpsResponse(const std::string& path)>;

    // Listens on `address` (e.g. "127.0.0.1") at a free port.
    HttpsServer(const TestCertificate& certificate, std::string address, Handler handler);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const { return port_; }
    std::string origin() const { return "https://" + address_ + ":" + std::to_string(port_); }
    // How many requests asked for `path`.
    int hits(const std::string& path);

private:
    void serve();
    void answer(int fd);

    std::string address_;
    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    void* ssl_ctx_ = nullptr;  // SSL_CTX*
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::map<std::string, int> hits_;
    std::vector<std::thread> workers_;
};

}  // namespace zefo::whatsapp::testing
