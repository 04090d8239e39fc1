// Round trip page -> C++ -> page: the full command bridge (invoke with the
// access check, dispatch and JSON answer) against a bare echo over the same
// ipc scheme in the same web view. Run under tests/run-gui; prints both.
//
// The page times batches of sequential calls, alternating the two kinds so
// that both see the same conditions; per-call figures are batch time / size
// (the page clock is too coarse for single calls). Each full batch and the
// bare batch next to it form a pair; the ratio is the median of the pairs'
// own ratios.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/bench_hooks.hpp"
#include "page_timing.hpp"
#include "paired.hpp"

using namespace zefo::desktop;

namespace {

const char* kPage = R"(<!doctype html><html><body><script src="/bench.js"></script></body></html>)";

const char* kScript = R"(
const z = window.__ZEFO__;
const bare = (i) => fetch('ipc://localhost/__echo__', {method: 'POST', body: JSON.stringify({i: i})})
  .then((r) => r.json());
const full = (i) => z.invoke('echo', {i: i});
async function run() {
  const size = 50, rounds = 60;
  await batch(bare, 200);
  await batch(full, 200);
  const b = [], f = [];
  for (let r = 0; r < rounds; r++) {
    if (r % 2) { b.push(await batch(bare, size)); f.push(await batch(full, size)); }
    else { f.push(await batch(full, size)); b.push(await batch(bare, size)); }
  }
  await z.invoke('report', {bare: b, full: f, calls: size * rounds});
}
run().catch((e) => z.invoke('report', {error: String(e)}));
)";

}  // namespace

// Per-call time inside the shell (request in -> answer handed back), by
// command, from the bridge's own probe on the event-loop thread.
struct ShellTimes {
    std::mutex m;
    std::map<std::string, std::vector<double>> us;
    void add(const std::string& command, std::chrono::steady_clock::duration d) {
        std::lock_guard lk(m);
        us[command].push_back(std::chrono::duration<double, std::micro>(d).count());
    }
    double percentile(const std::string& command, double p) {
        std::lock_guard lk(m);
        auto v = us[command];
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
    }
};

int main(int argc, char** argv) {
    ShellTimes shell;
    App app(AppConfig{"com.zefo.DesktopBench", "zefo"});
    const std::string script = std::string(zefo::bench::kPageTimingJs) + kScript;
    app.protocol([&script](const ProtocolRequest& req) {
        if (req.path == "/index.html") return ProtocolResponse{200, {{"Content-Type", "text/html"}}, kPage};
        if (req.path == "/bench.js") return ProtocolResponse{200, {{"Content-Type", "text/javascript"}}, script};
        return ProtocolResponse{404, {}, {}};
    });
    app.access_check([](const AccessRequest& req) -> zefo::Expected<void> {
        if (req.origin.local) return {};
        return zefo::fail("Command " + std::string(req.command) + " not allowed by ACL");
    });
    int status = 1;
    app.on_command([&](const Invoke& call) {
        if (call.command() == "echo") {
            call.resolve(call.args());
            return true;
        }
        if (call.command() != "report") return false;
        const auto& r = call.args();
        call.resolve(nullptr);
        if (r.contains("error")) {
            std::fprintf(stderr, "benchmark failed: %s\n", r["error"].get<std::string>().c_str());
        } else {
            zefo::bench::Paired trips;
            for (std::size_t i = 0; i < r["full"].size() && i < r["bare"].size(); ++i)
                trips.add(r["full"][i].get<double>(), r["bare"][i].get<double>());
            std::printf("round trip over %d calls each (ms per call, batches of 50):\n", r["calls"].get<int>());
            for (const auto* side : {&trips.base, &trips.ours})
                std::printf("  %-4s echo: p50 %.3f  p90 %.3f\n", side == &trips.base ? "bare" : "full",
                            zefo::bench::median(*side), zefo::bench::percentile(*side, 0.9));
            std::printf("  full / bare, median of %zu pairs: %.2fx\n", trips.size(), trips.ratio());
            zefo::bench::report_paired("command round trip page -> shell -> page", trips, "ms",
                                       "<= 1.2x bare echo, p50 <= 1 ms",
                                       trips.ratio() <= 1.2 && trips.ours_median() <= 1.0);
            // Inside the shell, per call: the page's clock is too coarse for it.
            const double p50f = shell.percentile("echo", 0.5), p50b = shell.percentile("__echo__", 0.5);
            const double p99f = shell.percentile("echo", 0.99), p99b = shell.percentile("__echo__", 0.99);
            std::printf("  in the shell, per call (us): full p50 %.1f p99 %.1f; bare p50 %.1f p99 %.1f\n", p50f, p99f,
                        p50b, p99b);
            zefo::bench::report("bridge time in the shell per call, p99", p99f, p99b, "us", "-", true);
            status = 0;
        }
        call.window();
        app.handle().exit(status);
        return true;
    });
    WindowConfig window;
    window.label = "main";
    window.inner_size = LogicalSize{320, 240};
    app.window(window);
    app.setup([&shell](const AppHandle& h) -> zefo::Expected<void> {
        testing::enable_ipc_echo(h);
        testing::time_bridge(h, [&shell](const std::string& command, std::chrono::steady_clock::duration d) {
            shell.add(command, d);
        });
        // Bounded: a page that never reports ends the run.
        std::thread([h] {
            std::this_thread::sleep_for(std::chrono::seconds(60));
            std::fprintf(stderr, "benchmark timed out\n");
            h.exit(1);
        }).detach();
        return {};
    });
    int code = app.run(argc, argv);
    return code != 0 ? code : status;
}
