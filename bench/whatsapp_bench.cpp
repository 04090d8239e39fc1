// A `notify` call from the WhatsApp page through the relay (main world ->
// DOM event -> isolated world -> ipc:) against the same call made directly
// with fetch over the ipc: scheme, from the same page (served without a
// content policy, so both channels work), in one run. Target: relay / direct
// <= 1.2 at the median. The notification itself is not shown (the
// notification facility is replaced by a counter): the channel is measured.
// Run under tests/run-gui.
//
// The page times batches of sequential calls, alternating the two channels;
// per-call figures are batch time / size. Each relay batch and the direct
// one next to it form a pair; the ratio is the median of the pairs' own
// ratios.
//
// Second figure: the event loop's worst round trip while the page floods the
// shell with 300 `open_link` calls at once, through the shipped plugin (the
// links queue for the launcher's thread, bounded) against a bare handler that
// starts the default handler on the event loop for each call (what the shell
// did before). The default handler is a recording script in private XDG
// folders, started through GIO as in the product. Target: under 100 ms. The
// two floods alternate five times; the figures are medians, the ratio the
// median of the pairs' own ratios.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/access.hpp"
#include "loop_probe.hpp"
#include "page_timing.hpp"
#include "paired.hpp"
#include "desktop/desktop.hpp"
#include "desktop/shell_open.hpp"
#include "desktop/test_support.hpp"
#include "whatsapp/plugin.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"
#include "whatsapp/window.hpp"

using namespace zefo;
using nlohmann::json;

namespace {

const char* kRun = R"((function () {
const relay = (i) => __ZEFO__.invoke('plugin:whatsapp|notify', {title: 'Maria', body: 'oi ' + i});
const direct = (i) => fetch('ipc://localhost/plugin%3Awhatsapp%7Cnotify',
  {method: 'POST', body: JSON.stringify({title: 'Maria', body: 'oi ' + i})}).then((r) => r.json());
async function run() {
  const size = 50, rounds = 40;
  await batch(direct, 100);
  await batch(relay, 100);
  const d = [], r = [];
  for (let k = 0; k < rounds; k++) {
    if (k % 2) { d.push(await batch(direct, size)); r.push(await batch(relay, size)); }
    else { r.push(await batch(relay, size)); d.push(await batch(direct, size)); }
  }
  window.__bench = {direct: d, relay: r, calls: size * rounds};
}
run().catch((e) => { window.__bench = {error: String(e)}; });
return 0;
})())";

// 300 links at once; window.__flood is set when every call has settled.
const char* kFlood = R"((function (cmd) {
window.__flood = null;
Promise.allSettled(Array.from({length: 300}, (_, i) =>
  __ZEFO__.invoke(cmd, {url: 'https://example.com/flood/' + cmd.length + '/' + i})))
  .then((all) => { window.__flood = all.filter((r) => r.status === 'fulfilled').length; });
return 0;
}))";

// The default handler of the run: a script that records the address, in
// private XDG folders that GIO reads.
void record_default_handler(const std::filesystem::path& home) {
    namespace fs = std::filesystem;
    fs::create_directories(home / "data" / "applications");
    fs::create_directories(home / "config");
    const fs::path recorder = home / "record";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (home / "opened.log").string() << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    std::ofstream(home / "data" / "applications" / "zefo-record.desktop")
        << "[Desktop Entry]\nType=Application\nName=Record\nExec=" << recorder.string() << " %u\n"
        << "MimeType=x-scheme-handler/https;\n";
    std::ofstream(home / "config" / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=zefo-record.desktop\n";
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
}

// The worst event-loop round trip (ms) while the page floods `cmd`, and how
// many calls were accepted.
std::pair<double, int> flood_worst_round_trip(const desktop::AppHandle& h, const desktop::Window& w,
                                              const std::string& cmd) {
    (void)w.eval_with_result(std::string(kFlood) + "(" + json(cmd).dump() + ")");
    return zefo::bench::worst_round_trip(h, w, "window.__flood", std::chrono::seconds(120));
}

}  // namespace

int main(int argc, char** argv) {
    const zefo::testing::TestCa ca;
    zefo::testing::HttpServer site(
        [](const zefo::testing::Request&, zefo::testing::Connection& c) {
            c.reply(200, "text/html", "<!doctype html><title>WhatsApp</title>");
        },
        zefo::testing::ServerOptions().with_tls(ca.server()).one_request_per_connection());
    char tmpl[] = "/tmp/zefo-wa-bench-XXXXXX";
    const std::filesystem::path home = ::mkdtemp(tmpl);

    std::atomic<long> shown{0};
    auto ctx = std::make_shared<whatsapp::WhatsappContext>();
    ctx->web_url = site.origin() + "/";
    ctx->data_home = [home] { return home; };
    ctx->notify = [&shown](const std::string&, const std::string&) -> Expected<void> {
        ++shown;
        return {};
    };
    record_default_handler(home);
    ctx->open_with_default_handler = [](const std::string& url) { return desktop::open_with_default_handler(url); };

    desktop::App app(desktop::AppConfig{"com.zefo.WhatsappBench", "zefo"});
    whatsapp::SharedContext shared = ctx;
    app.plugin(desktop::Plugin{"whatsapp", whatsapp::whatsapp_plugin_handler(shared), nullptr});
    // The baseline: each link's handler started on the event loop.
    app.plugin(desktop::Plugin{"bare", [](const desktop::Invoke& call) {
                                   if (call.command() != "open_link") return false;
                                   (void)desktop::open_with_default_handler(call.args().value("url", ""));
                                   call.resolve(nullptr);
                                   return true;
                               }, nullptr});
    auto caps = config::capabilities();
    for (auto& cap : caps)
        if (cap.identifier == "whatsapp") cap.remote_urls = {site.origin() + "/*"};
    auto authority = std::make_shared<config::AccessAuthority>(config::permission_manifests(),
                                                               config::resolve_access(config::permission_manifests(), caps));
    app.access_check([authority](const desktop::AccessRequest& r) -> Expected<void> {
        if (r.command == "plugin:bare|open_link") return {};
        return authority->check(r.command, r.window_label, r.webview_label, config::CallOrigin{r.origin.local, r.origin.url});
    });

    int status = 1;
    std::thread driver;
    const std::string pem = ca.server().chain_pem;
    app.setup([&](const desktop::AppHandle& h) -> Expected<void> {
        desktop::testing::trust_certificate_for_host(pem, "127.0.0.1");
        auto window = whatsapp::open_whatsapp_window(h, shared, false);
        if (!window) return fail(std::move(window).error());
        driver = std::thread([&, h, w = *window] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            auto js = [&](const std::string& s) { return w.eval_with_result(s).value_or("null"); };
            while (js("location.origin + document.readyState") != "\"" + site.origin() + "complete\"") {
                if (std::chrono::steady_clock::now() > end) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            js(std::string(zefo::bench::kPageTimingJs) + kRun);
            json r;
            while (std::chrono::steady_clock::now() < end) {
                r = json::parse(js("window.__bench || null"), nullptr, false);
                if (r.is_object()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            if (!r.is_object()) {
                std::fprintf(stderr, "benchmark timed out\n");
            } else if (r.contains("error")) {
                std::fprintf(stderr, "benchmark failed: %s\n", r["error"].get<std::string>().c_str());
            } else {
                bench::Paired notify;
                for (std::size_t i = 0; i < r["relay"].size() && i < r["direct"].size(); ++i)
                    notify.add(r["relay"][i].get<double>(), r["direct"][i].get<double>());
                std::printf("notify from the WhatsApp page, %d calls per channel (ms per call, batches of 50): relay "
                            "p50 %.3f p90 %.3f, direct p50 %.3f p90 %.3f; notifications handled: %ld\n",
                            r["calls"].get<int>(), notify.ours_median(), bench::percentile(notify.ours, 0.9),
                            notify.base_median(), bench::percentile(notify.base, 0.9), shown.load());
                bench::report_paired("WhatsApp notify through the relay vs straight over ipc:", notify, "ms",
                                     "<= 1.20x", notify.ratio() <= 1.2);
                status = 0;
                bench::Paired flood;
                int fewest_opened = 300;
                auto flood_once = [&](const char* cmd) {
                    auto got = flood_worst_round_trip(h, w, cmd);
                    std::this_thread::sleep_for(std::chrono::seconds(2));  // the launchers drain
                    return got;
                };
                for (std::size_t i = 0; i < bench::kMinPairs; ++i) {
                    // Each side goes first in every other pair.
                    std::pair<double, int> first = flood_once(i % 2 ? "plugin:bare|open_link" : "plugin:whatsapp|open_link");
                    std::pair<double, int> second = flood_once(i % 2 ? "plugin:whatsapp|open_link" : "plugin:bare|open_link");
                    if (i % 2) std::swap(first, second);
                    const auto [ours, ours_opened] = first;
                    const auto [bare, bare_opened] = second;
                    std::printf("300 open_link calls at once: worst event-loop round trip %.1f ms (%d links "
                                "accepted); bare handler on the loop %.1f ms (%d)\n",
                                ours, ours_opened, bare, bare_opened);
                    flood.add(ours, bare);
                    fewest_opened = std::min(fewest_opened, ours_opened);
                }
                bench::report_paired("Event loop's worst round trip during a 300-link flood from the WhatsApp page",
                                     flood, "ms", "< 100 ms", flood.ours_median() < 100 && fewest_opened >= 0);
            }
            h.exit(status);
        });
        return {};
    });
    int code = app.run(argc, argv);
    if (driver.joinable()) driver.join();
    std::filesystem::remove_all(home);
    return code != 0 ? code : status;
}
