#pragma once
// Helpers of the desktop GUI tests: a thread-safe record of what the page
// and the handlers reported, one page shown in one window, and a look-up of
// the web content process.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zefo::desktop {
class App;
}  // namespace zefo::desktop

namespace zefo::desktop::testing {

using namespace std::chrono_literals;

class Recorder {
public:
    void push(std::string name, nlohmann::json value = nullptr);
    // Waits for the n-th (0-based) entry called `name`, at most `limit`
    // scaled as every wait of the tests (testing/eventually.hpp).
    std::optional<nlohmann::json> wait_for(const std::string& name, std::chrono::milliseconds limit = 30s,
                                           size_t nth = 0);
    size_t count(const std::string& name);
    std::vector<std::string> names();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, nlohmann::json>> entries_;
};

// Serves `html` as the app's page "/index.html" (any other path is not
// found) and adds the window "main", 320 x 240, that shows it.
void show_one_page(App& app, std::string html);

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
