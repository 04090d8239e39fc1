// Test support: a test certificate authority made with the openssl tool, an
// HTTPS server on 127.0.0.1 whose handler writes the raw reply, and minisign
// key pairs made with the minisign tool.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zefo::updater::testing {

// Runs a shell command line; throws when it fails.
void sh(const std::string& command);
std::string read_text(const std::filesystem::path& file);
void write_text(const std::filesystem::path& file, std::string_view text);

// A CA and a server certificate for 127.0.0.1 and localhost, in dir.
struct TestCa {
    explicit TestCa(const std::filesystem::path& dir);
    std::filesystem::path ca_cert, server_cert, server_key;
};

struct HttpsRequest {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string header(std::string_view name) const;
};

class HttpsConnection {
public:
    bool write(std::string_view bytes);  // false once the peer has gone
    void respond(int status, std::string_view reason, std::string_view body,
                 std::string_view extra_headers = "");
    bool stopping() const;

private:
    friend class HttpsServer;
    HttpsConnection(void* ssl, const std::atomic<bool>& stop) : ssl_(ssl), stop_(stop) {}
    void* ssl_;
    const std::atomic<bool>& stop_;
};

class HttpsServer {
public:
    using Handler = std::function<void(const HttpsRequest&, HttpsConnection&)>;
    HttpsServer(const TestCa& ca, Handler handler);
    ~HttpsServer();
    std::string url(std::string_view path) const;
    std::vector<HttpsRequest> requests() const;

private:
    void accept_loop();
    void serve(int fd);
    Handler handler_;
    void* ctx_ = nullptr;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    std::vector<HttpsRequest> requests_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A minisign key pair in dir (no password) and signing with the real tool.
struct MinisignKey {
    MinisignKey(const std::filesystem::path& dir, std::string name);
    // The public key as the plugin settings carry it: base64 of the key file.
    std::string pubkey_base64() const;
    // The signature file's text for file (legacy: the data itself is signed).
    std::string sign(const std::filesystem::path& file, bool legacy, std::string_view trusted = "") const;
    std::filesystem::path pub, key;
};

std::string base64(std::string_view bytes);

}  // namespace zefo::updater::testing
