// The event loop's worst round trip while a page has images decoded, through
// the shipped image facility (decoding and the RGBA answer on worker
// threads, at most two at a time, the rest refused as busy) against a bare
// facility that does the same work on the event loop. Target: under 100 ms.
//
// - Slow decodes: sixteen `image|from_bytes` of a 2048 x 2048 PNG that is
//   small to send (about 0.3 MB) but long to decode, two at a time.
// - A flood with large bodies: four `image|from_bytes` of a 2048 x 2048 PNG
//   of noise (about 9.5 MB, sent as a JSON array of numbers: about 34 MB)
//   and eight `image|rgba` (about 40 MB of answer each), all at once. The
//   engine copies each body onto the event-loop thread before the shell's
//   handler runs, and copies each answer there after the shell handed it
//   over: the row gives the worst pause that ended when the shell first saw
//   a call (the engine's delivery of the body), and the worst round trip
//   during eight `rgba` answers alone (the engine's delivery of the answers:
//   the shell's own part of such a call on the loop is under a millisecond).
// Run under tests/run-gui.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/bench_hooks.hpp"
#include "desktop/desktop.hpp"
#include "desktop/plugins/builtins.hpp"
#include "desktop/plugins/images.hpp"
#include "desktop/resources.hpp"
#include "loop_probe.hpp"
#include "report.hpp"

using namespace zefo::desktop;
using Clock = std::chrono::steady_clock;

namespace {

const char* kPage = R"(<!doctype html><html><body><script>
const z = window.__ZEFO__;
const images = {};
async function load() {
  for (const name of ['slow', 'noise'])
    images[name] = Array.from(new Uint8Array(await (await fetch('/' + name + '.png')).arrayBuffer()));
  window.__loaded = true;
}
// Decodes and closes the image; true when it was decoded.
async function decode(plugin, name) {
  const rid = await z.invoke(plugin + '|from_bytes', {bytes: images[name]});
  await z.invoke('plugin:resources|close', {rid});
  return true;
}
async function slow(plugin) {
  let done = 0;
  for (let round = 0; round < 8; round++) {
    const all = await Promise.allSettled([decode(plugin, 'slow'), decode(plugin, 'slow')]);
    done += all.filter((r) => r.status === 'fulfilled').length;
  }
  window.__done = done;
}
async function flood(plugin, decodes) {
  const rid = await z.invoke(plugin + '|from_bytes', {bytes: images.noise});
  window.__started = true;
  const calls = [];
  for (let i = 0; i < decodes; i++) calls.push(decode(plugin, 'noise'));
  for (let i = 0; i < 8; i++) calls.push(z.invoke(plugin + '|rgba', {rid}).then((v) => v.length === 2048 * 2048 * 4));
  const all = await Promise.allSettled(calls);
  await z.invoke('plugin:resources|close', {rid});
  window.__done = all.filter((r) => r.status === 'fulfilled' && r.value).length;
}
</script></body></html>)";

std::string png_of(const std::function<void(int x, int y, std::uint8_t* pixel)>& paint) {
    Image image{2048, 2048, std::vector<std::uint8_t>(std::size_t(2048) * 2048 * 4)};
    for (int y = 0; y < 2048; ++y)
        for (int x = 0; x < 2048; ++x) paint(x, y, &image.rgba[(std::size_t(y) * 2048 + x) * 4]);
    return plugins::encode_png(image).value_or("");
}

// Patterns: a small file with 16 MiB of pixels to inflate.
std::string slow_png() {
    return png_of([](int x, int y, std::uint8_t* p) {
        p[0] = std::uint8_t(x), p[1] = std::uint8_t(y), p[2] = std::uint8_t((x * y) >> 9), p[3] = 255;
    });
}

// Low noise: about 9.5 MB, under the encoded limit.
std::string noise_png() {
    std::mt19937 random(7);
    return png_of([&random](int, int, std::uint8_t* p) {
        for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(random() & 0x0F);
    });
}

double decode_ms(const std::string& png) {
    const auto t0 = Clock::now();
    (void)plugins::decode_image(png);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// When the shell first saw each call: its answer's time less the time it took.
struct Arrivals {
    std::mutex mu;
    std::vector<Clock::time_point> times;
};

struct Run {
    double worst = 0;
    int done = -1;
    double engine = 0;  // the worst pause that ended when the shell first saw a call
};

Run run(const AppHandle& h, const Window& w, Arrivals& arrivals, const std::string& script) {
    {
        std::lock_guard lk(arrivals.mu);
        arrivals.times.clear();
    }
    std::vector<zefo::bench::Pause> pauses;
    // Timed from the start: a loop held by the work also holds the page's
    // answers, so waiting for the page to say it started would miss it.
    (void)w.eval_with_result("window.__done = null; " + script + "; 0");
    Run out;
    std::tie(out.worst, out.done) =
        zefo::bench::worst_round_trip(h, w, "window.__done", std::chrono::seconds(180), &pauses);
    std::lock_guard lk(arrivals.mu);
    for (const auto& pause : pauses)
        for (const auto arrived : arrivals.times)
            if (pause.posted <= arrived && arrived <= pause.ran) out.engine = std::max(out.engine, pause.ms());
    return out;
}

// The same decode and answer as the facility's, on the event loop.
bool bare_invoke(const Invoke& call) {
    if (call.command() == "from_bytes") {
        auto bytes = Args(call).bytes("bytes");
        if (!bytes) return call.reject(bytes.error()), true;
        auto image =
            plugins::decode_image(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        if (!image) return call.reject(image.error()), true;
        const std::size_t size = image->rgba.size();
        auto rid = Resources(call).add(std::make_shared<const Image>(std::move(*image)),
                                       std::string(plugins::kImageKind), size);
        if (!rid) return call.reject(rid.error()), true;
        return call.resolve(*rid), true;
    }
    if (call.command() == "rgba") {
        auto image = Resources(call).get<const Image>(Args(call).u32("rid").value_or(0), plugins::kImageKind);
        if (!image) return call.reject(image.error()), true;
        // The facility's answer text, built the same way.
        std::string text = "[";
        char digits[4];
        for (const std::uint8_t b : (*image)->rgba) {
            if (text.size() > 1) text += ',';
            text.append(digits, std::to_chars(digits, digits + sizeof digits, unsigned(b)).ptr);
        }
        text += ']';
        return call.responder().resolve_json_text(std::move(text)), true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string slow = slow_png(), noise = noise_png();
    App app(AppConfig{"com.zefo.ImageBench", "zefo"});
    app.protocol([&](const ProtocolRequest& req) {
        if (req.path == "/index.html") return ProtocolResponse{200, {{"Content-Type", "text/html"}}, kPage};
        if (req.path == "/slow.png") return ProtocolResponse{200, {{"Content-Type", "image/png"}}, slow};
        if (req.path == "/noise.png") return ProtocolResponse{200, {{"Content-Type", "image/png"}}, noise};
        return ProtocolResponse{404, {}, {}};
    });
    app.access_check([](const AccessRequest& req) -> zefo::Expected<void> {
        if (req.origin.local) return {};
        return zefo::fail("Command " + std::string(req.command) + " not allowed by ACL");
    });
    app.plugin(plugins::make_image_plugin());
    app.plugin(plugins::make_resources_plugin());
    app.plugin(Plugin{"bare", bare_invoke, nullptr});
    WindowConfig window;
    window.label = "main";
    window.inner_size = LogicalSize{320, 240};
    app.window(window);
    int status = 1;
    Arrivals arrivals;
    std::thread driver;
    app.setup([&](const AppHandle& h) -> zefo::Expected<void> {
        driver = std::thread([&, h] {
            testing::time_bridge(h, [&arrivals](const std::string& command, Clock::duration took) {
                if (command.find("from_bytes") == std::string::npos) return;
                std::lock_guard lk(arrivals.mu);
                arrivals.times.push_back(Clock::now() - took);
            });
            auto w = h.window("main");
            const auto end = Clock::now() + std::chrono::seconds(60);
            while (w && w->eval_with_result("typeof flood").value_or("") != "\"function\"" && Clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (w) (void)w->eval("load()");
            while (w && w->eval_with_result("window.__loaded === true").value_or("") != "true" && Clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!w || slow.empty() || noise.empty() || Clock::now() >= end) {
                std::fprintf(stderr, "benchmark could not start\n");
                return h.exit(1);
            }
            const double one_decode = decode_ms(slow);
            const Run slow_ours = run(h, *w, arrivals, "slow('plugin:image')");
            const Run slow_bare = run(h, *w, arrivals, "slow('plugin:bare')");
            std::printf("16 decodes, two at a time, of a 2048 x 2048 PNG of %zu bytes (one decode: %.0f ms):"
                        " worst event-loop round trip %.1f ms (%d decoded); on the loop %.1f ms (%d)\n",
                        slow.size(), one_decode, slow_ours.worst, slow_ours.done, slow_bare.worst, slow_bare.done);
            zefo::bench::report("Event loop's worst round trip during slow image decodes", slow_ours.worst,
                                slow_bare.worst, "ms", "< 100 ms", slow_ours.worst < 100 && slow_ours.done == 16);

            const Run flood_ours = run(h, *w, arrivals, "flood('plugin:image', 4)");
            const Run flood_bare = run(h, *w, arrivals, "flood('plugin:bare', 4)");
            const Run answers = run(h, *w, arrivals, "flood('plugin:image', 0)");
            std::printf("4 decodes of a 2048 x 2048 PNG of %zu bytes (a JSON body of about %zu MB) and 8 rgba"
                        " answers at once: worst event-loop round trip %.1f ms (%d of 12 done, the rest busy), of"
                        " which the engine's delivery of a body %.1f ms; on the loop %.1f ms (%d); 8 rgba answers"
                        " alone (the engine's delivery of 40 MB answers): %.1f ms (%d of 8 done)\n",
                        noise.size(), noise.size() * 36 / 10 >> 20, flood_ours.worst, flood_ours.done,
                        flood_ours.engine, flood_bare.worst, flood_bare.done, answers.worst, answers.done);
            zefo::bench::report("Event loop's worst round trip during 4 decodes of 34 MB bodies + 8 `rgba`",
                                flood_ours.worst, flood_bare.worst, "ms", "none: the engine's delivery", true);
            zefo::bench::report("  of which the engine's delivery of one 34 MB body (before the shell sees it)",
                                flood_ours.engine, -1, "ms", "-", true);
            zefo::bench::report("  8 `rgba` answers alone: the engine's delivery of 40 MB answers", answers.worst,
                                -1, "ms", "-", true);
            status = slow_ours.done == 16 && flood_ours.done >= 0 && flood_bare.done >= 0 ? 0 : 1;
            h.exit(status);
        });
        return {};
    });
    int code = app.run(argc, argv);
    if (driver.joinable()) driver.join();
    return code != 0 ? code : status;
}
