// The event loop's worst round trip while a page decodes images and asks for
// their pixels: four `image|from_bytes` of a 2048 x 2048 PNG and eight
// `image|rgba` of such an image, all at once, through the shipped image
// facility (decoding and the RGBA answer on worker threads, at most two at a
// time, the rest refused as busy) against a bare facility that does the same
// work on the event loop (what the shell did before). Target: under 100 ms.
// Run under tests/run-gui.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/desktop.hpp"
#include "desktop/plugins/builtins.hpp"
#include "desktop/plugins/images.hpp"
#include "desktop/resources.hpp"
#include "loop_probe.hpp"
#include "report.hpp"

using namespace zefo::desktop;
using nlohmann::json;

namespace {

const char* kPage = R"(<!doctype html><html><body><script>
async function flood(plugin) {
  window.__done = null;
  const bytes = Array.from(new Uint8Array(await (await fetch('/big.png')).arrayBuffer()));
  const rid = await __ZEFO__.invoke(plugin + '|from_bytes', {bytes: bytes});
  const calls = [];
  for (let i = 0; i < 4; i++) calls.push(__ZEFO__.invoke(plugin + '|from_bytes', {bytes: bytes}));
  for (let i = 0; i < 8; i++) calls.push(__ZEFO__.invoke(plugin + '|rgba', {rid: rid}));
  window.__started = true;
  const all = await Promise.allSettled(calls);
  window.__done = all.filter((r) => r.status === 'fulfilled').length;
}
</script></body></html>)";

// A 2048 x 2048 PNG of low noise: about 8 MB, under the encoded limit.
std::string big_png() {
    Image image{2048, 2048, std::vector<std::uint8_t>(std::size_t(2048) * 2048 * 4)};
    std::mt19937 random(7);
    for (auto& b : image.rgba) b = std::uint8_t(random() & 0x0F);
    return plugins::encode_png(image).value_or("");
}

// The worst event-loop round trip (ms) from the start of the flood to its end.
std::pair<double, int> worst_round_trip(const AppHandle& h, const Window& w, const std::string& plugin) {
    // Timed from the start: a loop held by the work also holds the page's
    // answers, so waiting for the page to say it started would miss it.
    (void)w.eval_with_result("window.__started = false; flood('" + plugin + "'); 0");
    return zefo::bench::worst_round_trip(h, w, "window.__done", std::chrono::seconds(180));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string png = big_png();
    App app(AppConfig{"com.zefo.ImageBench", "zefo"});
    app.protocol([&png](const ProtocolRequest& req) {
        if (req.path == "/index.html") return ProtocolResponse{200, {{"Content-Type", "text/html"}}, kPage};
        if (req.path == "/big.png") return ProtocolResponse{200, {{"Content-Type", "image/png"}}, png};
        return ProtocolResponse{404, {}, {}};
    });
    app.access_check([](const AccessRequest& req) -> zefo::Expected<void> {
        if (req.origin.local) return {};
        return zefo::fail("Command " + std::string(req.command) + " not allowed by ACL");
    });
    app.plugin(plugins::make_image_plugin());
    // The baseline: the same decode and answer, on the event loop.
    app.plugin(Plugin{"bare", [](const Invoke& call) {
                          if (call.command() == "from_bytes") {
                              auto bytes = Args(call).bytes("bytes");
                              if (!bytes) return call.reject(bytes.error()), true;
                              auto image = plugins::decode_image(
                                  std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
                              if (!image) return call.reject(image.error()), true;
                              const std::size_t size = image->rgba.size();
                              auto rid = Resources(call).add(std::make_shared<const Image>(std::move(*image)),
                                                             std::string(plugins::kImageKind), size);
                              if (!rid) return call.reject(rid.error()), true;
                              return call.resolve(*rid), true;
                          }
                          if (call.command() == "rgba") {
                              auto image = Resources(call).get<const Image>(Args(call).u32("rid").value_or(0),
                                                                           plugins::kImageKind);
                              if (!image) return call.reject(image.error()), true;
                              return call.resolve(nlohmann::ordered_json((*image)->rgba)), true;
                          }
                          return false;
                      },
                      nullptr});
    WindowConfig window;
    window.label = "main";
    window.inner_size = LogicalSize{320, 240};
    app.window(window);
    int status = 1;
    std::thread driver;
    app.setup([&](const AppHandle& h) -> zefo::Expected<void> {
        driver = std::thread([&, h] {
            auto w = h.window("main");
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (w && w->eval_with_result("typeof flood").value_or("") != "\"function\"" &&
                   std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!w || png.empty()) {
                std::fprintf(stderr, "benchmark could not start\n");
                return h.exit(1);
            }
            const auto [ours, ours_done] = worst_round_trip(h, *w, "plugin:image");
            const auto [bare, bare_done] = worst_round_trip(h, *w, "plugin:bare");
            std::printf("4 decodes of a 2048 x 2048 PNG (%zu bytes) and 8 rgba answers at once: worst event-loop round"
                        " trip %.1f ms (%d of 12 answered, the rest busy); on the loop %.1f ms (%d)\n",
                        png.size(), ours, ours_done, bare, bare_done);
            zefo::bench::report("Event loop's worst round trip during image decodes and rgba answers", ours, bare,
                                "ms", "< 100 ms", ours < 100 && ours_done >= 0);
            status = ours_done >= 0 && bare_done >= 0 ? 0 : 1;
            h.exit(status);
        });
        return {};
    });
    int code = app.run(argc, argv);
    if (driver.joinable()) driver.join();
    return code != 0 ? code : status;
}
