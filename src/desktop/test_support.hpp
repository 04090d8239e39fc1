#pragma once
// Helpers of the desktop GUI tests: a thread-safe record of what the page
// and the handlers reported, a tiny HTTP server on 127.0.0.1 and a look-up
// of the web content process.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zefo::desktop::testing {

using namespace std::chrono_literals;

class Recorder {
public:
    void push(std::string name, nlohmann::json value = nullptr);
    // Waits for the n-th (0-based) entry called `name`.
    std::optional<nlohmann::json> wait_for(const std::string& name, std::chrono::milliseconds limit = 30s,
                                           size_t nth = 0);
    size_t count(const std::string& name);
    std::vector<std::string> names();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, nlohmann::json>> entries_;
};

// Serves one HTML body for every GET on 127.0.0.1 at a free port.
class HttpServer {
public:
    explicit HttpServer(std::string body);
    ~HttpServer();
    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::string body_;
    std::thread thread_;
};

// The web content processes started by this process.
std::vector<pid_t> web_processes();

// Lets this process's web views accept the certificate `pem` (one PEM
// certificate) for `host`, and only there: the stand-in of a remote site in
// GUI tests. Call on the event-loop thread before the first load of the host.
bool trust_certificate_for_host(const std::string& pem, const std::string& host);

// argv for App::run.
struct FakeArgs {
    char name[32] = "desktop_app_test";
    char* argv[2] = {name, nullptr};
    int argc = 1;
};

}  // namespace zefo::desktop::testing
