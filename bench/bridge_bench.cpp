// The bridge's cost as the interface sees it, against the page talking to the
// backend stand-in directly, in the same web view and the same run:
//  1. fetch_models: page -> command bridge -> GET /v1/models -> page, against
//     fetch() of the same address from the page (batches of sequential calls,
//     the two kinds alternating; per-call time = batch time / size).
//  2. search_memory with 50 calls in flight (Promise.all), against 50 direct
//     POSTs of the same body in flight.
// Each bridged batch and the direct one next to it form a pair; the ratios
// are the medians of the pairs' own ratios.
// Run under tests/run-gui; prints both figures with their targets.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "bridge/commands.hpp"
#include "desktop/desktop.hpp"
#include "desktop/on_runtime.hpp"
#include "testing/http_server.hpp"
#include "page_timing.hpp"
#include "paired.hpp"
#include "platform/process.hpp"
#include "state/backend_port.hpp"

using namespace zefo;
using namespace zefo::desktop;
using nlohmann::json;

namespace {

// The page only loads bench.js from the protocol handler below; the batch() helper the script
// calls comes from the page-timing code prepended to it.
const char* kPage = R"(<!doctype html><html><body><script src="/bench.js"></script></body></html>)";

// BASE is replaced by the stand-in's address.
const char* kScript = R"(
const z = window.__ZEFO__;
const base = 'BASE';
const direct = () => fetch(base + '/v1/models').then((r) => r.json());
const bridged = () => z.invoke('fetch_models', {apiUrl: ''});
const body = JSON.stringify({query: 'usuário', top_k: 2});
const directSearch = () => fetch(base + '/v1/memory/search', {method: 'POST', body: body}).then((r) => r.json());
const bridgedSearch = () => z.invoke('search_memory', {apiUrl: '', query: 'usuário', topK: 2});
async function inFlight(fn, n) {
  const start = performance.now();
  const all = [];
  for (let i = 0; i < n; i++) all.push(fn());
  const replies = await Promise.all(all);
  if (replies.some((r) => !r || !r.results)) throw new Error('a search failed');
  return performance.now() - start;
}
async function run() {
  const check = await bridged();
  if (!check.data) throw new Error('fetch_models gave ' + JSON.stringify(check));
  await batch(direct, 50);
  await batch(bridged, 50);
  const d = [], b = [];
  for (let r = 0; r < 30; r++) {
    if (r % 2) { d.push(await batch(direct, 20)); b.push(await batch(bridged, 20)); }
    else { b.push(await batch(bridged, 20)); d.push(await batch(direct, 20)); }
  }
  const sd = [], sb = [];
  await inFlight(directSearch, 50);
  await inFlight(bridgedSearch, 50);
  for (let r = 0; r < 20; r++) {
    if (r % 2) { sd.push(await inFlight(directSearch, 50)); sb.push(await inFlight(bridgedSearch, 50)); }
    else { sb.push(await inFlight(bridgedSearch, 50)); sd.push(await inFlight(directSearch, 50)); }
  }
  await z.invoke('report', {direct: d, bridged: b, searchDirect: sd, searchBridged: sb});
}
run().catch((e) => z.invoke('report', {error: String(e)}));
)";

}  // namespace

int main(int argc, char** argv) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; home points
    // into it and stays valid until main removes the directory.
    char home_template[] = "/tmp/zefo-bridge-bench-XXXXXX";
    const char* home = ::mkdtemp(home_template);
    if (!home) return 1;
    ::setenv("ZEFO_HOME", home, 1);
    ::unsetenv("ZEFO_API_KEY");

    const std::uint16_t port = zefo::testing::HttpServer::unused_port();
    platform::SpawnOptions o;
    o.program = std::string(ZEFO_TEST_BINARY_DIR) + "/standins/zefo-backend";
    o.args = {"serve", "--port", std::to_string(port), "--model", "qwen3:0.6b"};
    o.env = {{"ZEFO_STANDIN_CORS", "1"}};
    auto backend = platform::spawn(o);
    if (!backend) {
        std::fprintf(stderr, "cannot start the backend stand-in: %s\n", backend.error().message.c_str());
        return 1;
    }
    state::backend_port().store(port);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string script = std::string(zefo::bench::kPageTimingJs) + kScript;
    // Only the first "BASE" is replaced, so the prepended timing code must not contain that text;
    // if it is absent, find gives npos and replace throws std::out_of_range.
    script.replace(script.find("BASE"), 4, base);

    std::map<std::string, bridge::BridgeBody> bodies;
    // Every bridge command is indexed by name with default support settings; on a repeated name
    // the later body wins.
    for (auto& c : bridge::bridge_commands(bridge::SupportSettings{})) bodies[c.name] = c.body;

    App app(AppConfig{"com.zefo.BridgeBench", "zefo"});
    // Only the page and its script are served; any other path gets 404.
    app.protocol([&](const ProtocolRequest& req) {
        if (req.path == "/index.html") return ProtocolResponse{200, {{"Content-Type", "text/html"}}, kPage};
        if (req.path == "/bench.js") return ProtocolResponse{200, {{"Content-Type", "text/javascript"}}, script};
        return ProtocolResponse{404, {}, {}};
    });
    // Stays 1 unless a report without an error arrives, so a page error or the timeout exits with
    // failure.
    int status = 1;
    // The handle is captured by value here; a bridge command runs on the runtime and answers
    // through the call's responder, and returning false leaves a command this callback does not
    // know unhandled.
    app.on_command([&, handle = app.handle()](const Invoke& call) {
        if (auto it = bodies.find(call.command()); it != bodies.end()) {
            desktop::on_runtime(bridge::run_bridge_body(it->second, bridge::bridge_call(handle, call)))(call.responder());
            return true;
        }
        if (call.command() != "report") return false;
        const auto& r = call.args();
        // Resolved first, so the page's report call settles before the app is told to exit.
        call.resolve(nullptr);
        if (r.contains("error")) {
            std::fprintf(stderr, "benchmark failed: %s\n", r["error"].get<std::string>().c_str());
        } else {
            // Pairs of (bridged, direct); a search pair is a rate, so ours / baseline is direct / bridged time.
            auto pairs = [&r](const char* ours, const char* base, bool rate) {
                bench::Paired p;
                // Stops at the shorter array, so unpaired trailing batches are dropped.
                for (std::size_t i = 0; i < r[ours].size() && i < r[base].size(); ++i) {
                    const double o = r[ours][i].get<double>(), b = r[base][i].get<double>();
                    // A search batch is 50 calls timed in ms, so 50000 / ms gives calls per
                    // second, e.g. 25 ms gives 2000 calls/s; a zero time becomes 0 rather than a
                    // division by zero.
                    if (rate) p.add(o > 0 ? 50000.0 / o : 0, b > 0 ? 50000.0 / b : 0);
                    else p.add(o, b);
                }
                return p;
            };
            const bench::Paired models = pairs("bridged", "direct", false);
            const bench::Paired search = pairs("searchBridged", "searchDirect", true);
            std::printf("fetch_models round trip (ms per call, batches of 20): bridged p50 %.3f p90 %.3f, direct p50 "
                        "%.3f p90 %.3f\n", models.ours_median(), bench::percentile(models.ours, 0.9),
                        models.base_median(), bench::percentile(models.base, 0.9));
            std::printf("search_memory, 50 calls in flight (calls/s): bridged %.0f, direct %.0f\n",
                        search.ours_median(), search.base_median());
            bench::report_paired("read command round trip page -> shell -> backend -> page", models, "ms",
                                 "<= 1.3x direct fetch", models.ratio() <= 1.3);
            bench::report_paired("search_memory throughput, 50 in flight", search, "calls/s",
                                 ">= 1/1.3 of direct fetch", search.ratio() * 1.3 >= 1.0);
            status = 0;
        }
        // Reached on both the error and the success path, with status telling them apart.
        app.handle().exit(status);
        return true;
    });
    WindowConfig window;
    window.label = "main";
    window.inner_size = LogicalSize{320, 240};
    app.window(window);
    app.setup([](const AppHandle& h) -> zefo::Expected<void> {
        // A detached watchdog holding its own copy of the handle ends a run whose page never
        // reports, after 120 s, with code 1.
        std::thread([h] {
            std::this_thread::sleep_for(std::chrono::seconds(120));
            std::fprintf(stderr, "benchmark timed out\n");
            h.exit(1);
        }).detach();
        return {};
    });
    const int code = app.run(argc, argv);
    backend->kill_tree();
    std::error_code ec;
    // Errors from removing the temporary home are ignored.
    std::filesystem::remove_all(home, ec);
    // A nonzero code from the app wins; otherwise the report's status decides.
    return code != 0 ? code : status;
}
