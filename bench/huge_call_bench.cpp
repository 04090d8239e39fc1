// A huge call must not stall the others: one window posts a 256 MB string
// argument, first to a command nobody has (refused before its body is read),
// then to a command that exists (its body read off the event loop and
// refused as over the size limit), while a second window keeps calling the
// synchronous `ping` (answered on the event-loop thread, as get_api_base is).
// The second window's round trips during each huge call are set against its
// round trips alone. Run under tests/run-gui; prints the figures.

#include <atomic>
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
  for (const target of ['nobody', 'sink']) {
    while (await z.invoke('ping') !== target) await sleep(50);
    const t0 = performance.now();
    let answer;
    try { answer = await z.invoke(target, {s: huge}); } catch (e) { answer = e; }
    await z.invoke('sent', {target, ms: performance.now() - t0, answer: String(answer).slice(0, 80)});
  }
}
z.invoke('role').then((role) => role === 'main' ? sender() : pinger());
</script></body></html>)";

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
    app.command_names([](std::string_view c) { return c != "nobody"; });
    int status = 1;
    double alone_max = 0;
    app.on_command([&](const Invoke& call) {
        const std::string& c = call.command();
        if (c == "role") call.resolve(call.window().label());
        else if (c == "ping") {
            std::lock_guard lk(m);
            call.resolve(phase);
        } else if (c == "sink") call.resolve(nullptr);
        else if (c == "sent") {
            const json& a = call.args();
            std::printf("256 MB to `%s`: answered after %.0f ms: %s\n", a["target"].get<std::string>().c_str(),
                        a["ms"].get<double>(), a["answer"].get<std::string>().c_str());
            call.resolve(nullptr);
            set_phase(a["target"] == "nobody" ? "sink" : "done");
        } else if (c == "stats") {
            const json& st = call.args();
            call.resolve(nullptr);
            const std::string name = st["phase"].get<std::string>();
            const double worst = st.value("max", 0.0);
            std::printf("  calls while %-8s n %4d  p50 %6.2f  p99 %7.2f  max %7.2f ms\n", name.c_str(),
                        st["n"].get<int>(), st.value("p50", 0.0), st.value("p99", 0.0), worst);
            if (name == "alone") alone_max = worst;
            if (name == "nobody" || name == "sink")
                zefo::bench::report("slowest other call while 256 MB go to `" + name + "`", worst, alone_max, "ms",
                                    "<= 1000 ms", worst <= 1000);
            if (name == "sink") {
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
        return {};
    });
    const int code = app.run(argc, argv);
    return code != 0 ? code : status;
}
