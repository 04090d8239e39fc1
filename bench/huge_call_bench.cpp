// A huge call must not stall the others: one window gives its bridge a 256 MB
// string argument, first for a command nobody has, then for one that exists
// (both refused in the page as over the size limit), then posts it straight
// to the ipc scheme (the body read off the event loop and refused as over
// the limit), while a second window keeps calling the
// synchronous `ping` (answered on the event-loop thread, as get_api_base is).
// The second window's round trips during each huge call are set against its
// round trips alone. Run under tests/run-gui; prints the figures.
//
// It also tells whose work holds the event loop: a heartbeat measures every
// pause of the loop, and the shell's own handling of the huge call is timed
// from the moment the shell first sees it (the command-name check, which runs
// on the loop when the request arrives) to its answer. The part of a pause
// that comes before the shell first saw the call is the engine delivering
// the body on the loop thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "desktop/desktop.hpp"
#include "report.hpp"

using namespace zefo::desktop;
using nlohmann::json;

namespace {

const char* kPage = R"(<!doctype html><html><body><script>
const z = window.__ZEFO__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Times its calls phase by phase and reports each phase when it ends.
async function pinger() {
  let times = [], current = 'alone';
  for (;;) {
    const t0 = performance.now();
    const phase = await z.invoke('ping');
    const ms = performance.now() - t0;
    if (phase !== current) {
      times.sort((a, b) => a - b);
      await z.invoke('stats', {phase: current, n: times.length, p50: times[times.length >> 1],
                               p99: times[Math.floor(times.length * 0.99)], max: times[times.length - 1]});
      times = [];
      current = phase;
    }
    if (phase === 'done') break;
    times.push(ms);
  }
}
async function sender() {
  const huge = 'x'.repeat(256 << 20);
  // Through the page's bridge, then posted straight to the ipc scheme as a
  // hostile page could.
  for (const target of ['nobody', 'sink', 'posted']) {
    while (await z.invoke('ping') !== target) await sleep(50);
    const t0 = performance.now();
    let answer;
    try {
      answer = target === 'posted'
        ? await fetch('ipc://localhost/sink', {method: 'POST', body: JSON.stringify({s: huge})}).then((r) => r.text())
        : await z.invoke(target, {s: huge});
    } catch (e) { answer = e; }
    await z.invoke('sent', {target, ms: performance.now() - t0, answer: String(answer).slice(0, 80)});
  }
}
z.invoke('role').then((role) => role === 'main' ? sender() : pinger());
</script></body></html>)";

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The longest pause of the event loop, measured by a task posted every 5 ms.
struct Heartbeat {
    std::mutex m;
    double worst_ms = 0;
    Clock::time_point worst_start, worst_end;
    void beat(Clock::time_point posted, Clock::time_point ran) {
        std::lock_guard lk(m);
        const double ms = ms_between(posted, ran);
        if (ms > worst_ms) worst_ms = ms, worst_start = posted, worst_end = ran;
    }
    void reset() {
        std::lock_guard lk(m);
        worst_ms = 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    App app(AppConfig{"com.zefo.HugeCallBench", "zefo"});
    app.protocol([](const ProtocolRequest& req) {
        if (req.path == "/index.html") return ProtocolResponse{200, {{"Content-Type", "text/html"}}, kPage};
        return ProtocolResponse{404, {}, {}};
    });
    std::mutex m;
    std::string phase = "alone";
    auto set_phase = [&](std::string p) {
        std::lock_guard lk(m);
        phase = std::move(p);
    };
    const Clock::time_point began = Clock::now();
    Heartbeat heartbeat;
    Clock::time_point sent_at, seen_at;  // the huge call sent by the page, seen by the shell
    app.command_names([&](std::string_view c) {
        if (c == "nobody" || c == "sink") {
            std::lock_guard lk(m);
            seen_at = Clock::now();
        }
        return c != "nobody";
    });
    int status = 1;
    double alone_max = 0;
    app.on_command([&](const Invoke& call) {
        const std::string& c = call.command();
        if (c == "role") call.resolve(call.window().label());
        else if (c == "ping") {
            std::lock_guard lk(m);
            if (call.window().label() == "main" && phase != "alone") {
                sent_at = Clock::now();  // the sender calls as soon as it hears its phase
                heartbeat.reset();
            }
            call.resolve(phase);
        } else if (c == "sink") call.resolve(nullptr);
        else if (c == "sent") {
            const json& a = call.args();
            const Clock::time_point answered = Clock::now();
            std::printf("256 MB to `%s`: answered after %.0f ms: %s\n", a["target"].get<std::string>().c_str(),
                        a["ms"].get<double>(), a["answer"].get<std::string>().c_str());
            {
                std::lock_guard lk(m), hk(heartbeat.m);
                if (seen_at < sent_at) {
                    std::printf("  the shell never saw it: refused in the page; longest loop pause %.0f ms\n",
                                heartbeat.worst_ms);
                } else {
                    std::printf("  the engine delivered it in %.0f ms; the shell held it %.0f ms until its answer\n",
                                ms_between(sent_at, seen_at), ms_between(seen_at, answered));
                    // The part of the pause before the shell's first look at the call.
                    const double before =
                        std::max(0.0, ms_between(heartbeat.worst_start, std::min(heartbeat.worst_end, seen_at)));
                    std::printf(
                        "  longest loop pause %.0f ms, from %.0f to %.0f ms; the shell first saw the call at "
                        "%.0f ms: %.0f ms of the pause came before it, in the engine's delivery\n",
                        heartbeat.worst_ms, ms_between(began, heartbeat.worst_start),
                        ms_between(began, heartbeat.worst_end), ms_between(began, seen_at), before);
                }
            }
            call.resolve(nullptr);
            set_phase(a["target"] == "nobody" ? "sink" : a["target"] == "sink" ? "posted" : "done");
        } else if (c == "stats") {
            const json& st = call.args();
            call.resolve(nullptr);
            const std::string name = st["phase"].get<std::string>();
            const double worst = st.value("max", 0.0);
            std::printf("  calls while %-8s n %4d  p50 %6.2f  p99 %7.2f  max %7.2f ms\n", name.c_str(),
                        st["n"].get<int>(), st.value("p50", 0.0), st.value("p99", 0.0), worst);
            if (name == "alone") alone_max = worst;
            if (name == "nobody" || name == "sink")
                zefo::bench::report("slowest other call while the bridge is given 256 MB for `" + name + "`", worst,
                                    alone_max, "ms", "<= 1000 ms", worst <= 1000);
            if (name == "posted")
                zefo::bench::report("slowest other call while 256 MB are posted to the ipc scheme", worst, alone_max,
                                    "ms", "none: the engine's delivery", true);
            if (name == "posted") {
                status = 0;
                app.handle().exit(0);
            }
        } else return false;
        return true;
    });
    for (const char* label : {"main", "other"}) {
        WindowConfig window;
        window.label = label;
        window.inner_size = LogicalSize{320, 240};
        app.window(window);
    }
    app.setup([&](const AppHandle& h) -> zefo::Expected<void> {
        std::thread([&, h] {
            std::this_thread::sleep_for(std::chrono::seconds(3));  // the other window's calls alone
            set_phase("nobody");
            std::this_thread::sleep_for(std::chrono::seconds(600));
            std::fprintf(stderr, "benchmark timed out\n");
            h.exit(1);
        }).detach();
        std::thread([&, h] {
            for (;;) {
                const Clock::time_point posted = Clock::now();
                h.run_on_main([&, posted] { heartbeat.beat(posted, Clock::now()); });
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }).detach();
        return {};
    });
    const int code = app.run(argc, argv);
    return code != 0 ? code : status;
}
