// Desktop widget benchmark (run it inside a display:
//   tests/run-gui build/bench/widget_bench [rounds] [drag-seconds, default 3]):
//
// 1. State push: push_widget_state on the widget window (lock, key, port,
//    server call, settings read afresh, look script) against two bare
//    evaluations of the same two script texts in the same web view. Each
//    round ends with a script whose value is awaited, so both sides include
//    the page running the calls; the two sides take turns going first.
//    Medians, and the median of the rounds' own ratios; target <= 1.5.
// 2. Drag flood: the widget page sends "drag:1,0" at 1,000 messages a second
//    through the command bridge; reported: the shell process's CPU (% of one
//    core), the messages handled (the window's move) and the peak number of
//    widget worker threads; the same rate of the ignored message "key" is the
//    baseline (the bridge alone). Five alternated pairs of floods; medians,
//    and the median of the pairs' own ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "app/run.hpp"
#include "app/widget_wiring.hpp"
#include "paired.hpp"
#include "widget/commands.hpp"
#include "widget/page_protocol.hpp"
#include "widget/settings.hpp"
#include "widget/state_push.hpp"
#include "widget/workers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool wait_true(const zefo::desktop::Window& w, const std::string& script) {
    for (int i = 0; i < 1500; ++i) {
        auto r = w.eval_with_result(script);
        if (r && *r == "true") return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

struct Flood {
    double cpu_percent = 0;
    int moved = 0;
    std::size_t peak_threads = 0;
};

// The page sends `msg` `rate` times a second for `seconds`.
Flood flood(const zefo::desktop::Window& w, const std::string& msg, int seconds) {
    Flood out;
    const int before = w.outer_position() ? w.outer_position()->x : 0;
    const auto started = w.eval("window.__flood = {sent: 0, done: false}; (function () {"
           "  var end = performance.now() + " + std::to_string(seconds * 1000) + ", start = performance.now();"
           "  function tick() {"
           "    var due = Math.min(" + std::to_string(seconds * 1000) + ", Math.floor(performance.now() - start));"
           "    while (window.__flood.sent < due) { window.__flood.sent++;"
           "      window.__ZEFO__.invoke('widget_message', {msg: '" + msg + "'}); }"
           "    if (performance.now() < end) setTimeout(tick, 4); else window.__flood.done = true;"
           "  }"
           "  tick();"
           "})();");
    if (!started) {
        std::fprintf(stderr, "widget_bench: the flood did not start: %s\n", started.error().message.c_str());
        return out;
    }
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    while (true) {
        out.peak_threads = std::max(out.peak_threads, zefo::widget::running_worker_threads());
        auto r = w.eval_with_result("window.__flood.done");
        if (r && *r == "true") break;
        if (Clock::now() - t0 > std::chrono::seconds(seconds + 30)) break;
        std::this_thread::sleep_for(5ms);
    }
    zefo::widget::wait_workers_idle(10000);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    out.cpu_percent = 100.0 * (cpu_seconds() - c0) / wall;
    const int after = w.outer_position() ? w.outer_position()->x : 0;
    out.moved = after - before;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 3;
    const fs::path home = fs::temp_directory_path() / ("zefo-widget-bench-" + std::to_string(::getpid()));
    fs::create_directories(home / "data");
    fs::create_directories(home / "resources");
    ::setenv("ZEFO_HOME", (home / "data").c_str(), 1);
    ::setenv("ZEFO_API_KEY", "bench-key", 1);
    std::ofstream(home / "data" / "widget.json") << R"({"accent":"violeta","clean":true,"visible":true,"x":0.0,"y":0.0})";

    zefo::app::RunOptions options;
    options.steps.widget = zefo::app::widget_steps();
    options.steps.add_commands.push_back([](zefo::app::CommandTable& t) { zefo::widget::add_widget_commands(t, zefo::app::widget_message_steps()); });
    options.resource_dir = [dir = home / "resources"](const zefo::desktop::AppHandle&)
        -> zefo::Expected<fs::path> { return dir; };
    options.start_background_tasks = false;
    std::thread prober;
    int status = 0;
    options.after_setup = [&](const zefo::desktop::AppHandle& app) {
        prober = std::thread([&, app] {
            std::optional<zefo::desktop::Window> w;
            for (int i = 0; i < 500 && !(w = app.window("widget")); ++i) std::this_thread::sleep_for(20ms);
            if (!w || !wait_true(*w, "document.readyState === 'complete' && typeof window.zefoWidget === 'object'")) {
                std::fprintf(stderr, "the widget page did not load\n");
                status = 1;
                app.exit(1);
                return;
            }
            const auto settings = zefo::widget::load_widget_settings();
            const std::string server = zefo::widget::set_server_script(8000, "bench-key");
            const std::string look = zefo::widget::look_script(settings.accent, settings.clean);
            auto push = [&] {
                auto t0 = Clock::now();
                zefo::widget::push_widget_state(*w, app.state<zefo::state::SharedSetupStatus>());
                (void)w->eval_with_result("0");
                return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            };
            auto bare_push = [&] {
                auto t0 = Clock::now();
                (void)w->eval(server);
                (void)w->eval(look);
                (void)w->eval_with_result("0");
                return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            };
            zefo::bench::Paired pushes;
            for (int i = 0; i < rounds + 20; ++i) {
                double o, b;
                if (i % 2) {
                    b = bare_push();
                    o = push();
                } else {
                    o = push();
                    b = bare_push();
                }
                if (i >= 20) pushes.add(o, b);  // after a warm-up
            }
            std::printf("state push, %d rounds (each ending with an awaited script): push_widget_state %.1f us, two "
                        "bare evaluations %.1f us; median of the rounds' ratios %.3f\n",
                        rounds, pushes.ours_median(), pushes.base_median(), pushes.ratio());
            zefo::bench::report_paired("widget state push", pushes, "us", "<= 1.5x", pushes.ratio() <= 1.5);

            zefo::bench::Paired cpu;
            for (std::size_t i = 0; i < zefo::bench::kMinPairs; ++i) {
                Flood drag, idle;
                if (i % 2) {
                    idle = flood(*w, "key", seconds);
                    drag = flood(*w, "drag:1,0", seconds);
                } else {
                    drag = flood(*w, "drag:1,0", seconds);
                    idle = flood(*w, "key", seconds);
                }
                std::printf("%d s of 1,000 page messages a second, shell process CPU (%% of one core): \"drag:1,0\" "
                            "%.1f %%, ignored \"key\" %.1f %%; drag messages that moved the window: %d of %d; peak "
                            "widget worker threads %zu (cap %zu)\n",
                            seconds, drag.cpu_percent, idle.cpu_percent, drag.moved, seconds * 1000,
                            drag.peak_threads, zefo::widget::kMaxWorkerThreads);
                cpu.add(drag.cpu_percent, idle.cpu_percent);
            }
            zefo::bench::report_paired("shell CPU at 1,000 drag messages/s (% of a core)", cpu, "%", "-", true);
            app.exit(0);
        });
    };
    std::vector<std::string> storage{"widget_bench", "--hidden"};
    std::vector<char*> args;
    for (auto& s : storage) args.push_back(s.data());
    args.push_back(nullptr);
    const int code = zefo::app::run(2, args.data(), std::move(options));
    if (prober.joinable()) prober.join();
    fs::remove_all(home);
    return code != 0 ? code : status;
}
