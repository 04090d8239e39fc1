// The command bridge against a hostile page: deeply nested arguments, huge
// bodies that are refused (by the access rules, or sent to no command), bodies over the cap, and large bodies that are
// read off the event loop. A real window posts the requests with fetch, and
// through the page's bridge, which refuses a body over the limit itself.

#include <atomic>

#include <gtest/gtest.h>

#include "desktop/desktop.hpp"
#include "desktop/test_support.hpp"
#include "testing/driven.hpp"

namespace zefo::desktop {
namespace {

using nlohmann::json;
using testing::Recorder;
using testing::show_one_page;
using namespace std::chrono_literals;

const char* kPage = R"(<!doctype html><html><body><script>
const post = (cmd, body, type) =>
  fetch('ipc://localhost/' + cmd, {method: 'POST', body: body, headers: type ? {'Content-Type': type} : {}})
    .then((r) => r.text().then((t) => ({status: r.status, answer: JSON.parse(t)})),
          (e) => ({status: 0, answer: String(e)}));
async function run() {
  const r = {};
  r.deep = await post('echo', '['.repeat(100000) + ']'.repeat(100000));
  r.deep_objects = await post('echo', '{"a":'.repeat(100000) + '1' + '}'.repeat(100000));
  r.deep_small = await post('echo', '['.repeat(20000) + ']'.repeat(20000));
  r.after_deep = await post('echo', '{"ok":1}');
  r.refused_big = await post('secret', 'x'.repeat(24 << 20));
  r.unknown_big = await post('nobody', 'x'.repeat(3 << 20));
  r.unknown_plugin_big = await post('plugin:nobody|x', 'x'.repeat(3 << 20));
  r.over = await post('echo', '"' + 'x'.repeat(2 << 20) + '"');
  r.over_made_up = await post('plugin:demo|e%0Acho', '"' + 'x'.repeat(2 << 20) + '"');
  r.raw_over = await post('size', new Uint8Array(3 << 20), 'application/octet-stream');
  r.large = await post('size', JSON.stringify({s: 'y'.repeat(900000)}));
  r.raw_large = await post('size', new Uint8Array(700000), 'application/octet-stream');
  r.large_invalid = await post('echo', '[' + '1,'.repeat(200000) + ']');
  r.small = await post('echo', '{"n":[1,2]}');
  // Through the page's bridge, a body over the limit never leaves the page.
  const invoke = (cmd, args) => window.__ZEFO__.invoke(cmd, args).then((v) => ({ok: v}), (e) => ({refused: String(e)}));
  r.invoke_over = await invoke('measure', {s: 'x'.repeat(2 << 20)});
  r.invoke_raw_over = await invoke('measure', new Uint8Array(3 << 20));
  r.invoke_large = await invoke('measure', {s: 'y'.repeat(900000)});
  await post('results', JSON.stringify(r));
}
run();
</script></body></html>)";

TEST(BridgeLimits, NestingSizeAndRefusalBeforeReading) {
    Recorder rec;
    AppConfig config{"com.zefo.DesktopTestBridgeLimits", "zefo"};
    config.max_command_body = 1 << 20;
    App app(config);
    show_one_page(app, kPage);
    std::atomic<int> measured{0};  // calls of `measure` that reached the shell
    app.access_check([&](const AccessRequest& req) -> Expected<void> {
        if (req.command == "measure") ++measured;
        if (req.command == "secret") return fail("Command secret not allowed by ACL");
        return {};
    });
    app.plugin(Plugin{"demo", [](const Invoke&) { return false; }, nullptr});
    app.command_names([](std::string_view c) { return c == "echo" || c == "secret" || c == "size" || c == "measure" || c == "results"; });
    app.on_command([&](const Invoke& call) {
        const auto& c = call.command();
        if (c == "echo") call.resolve(call.args());
        else if (c == "secret") call.resolve("must not run");
        else if (c == "size" || c == "measure")
            call.resolve(call.has_raw_body() ? json(call.raw_body().size()) : json(call.args()["s"].get<std::string>().size()));
        else if (c == "results") {
            rec.push(c, call.args());
            call.resolve(nullptr);
        } else return false;
        return true;
    });
    EXPECT_EQ(zefo::testing::run_driven(app, [&](const AppHandle&) {
        auto r = rec.wait_for("results", 120s);
        ASSERT_TRUE(r);
        const json& res = *r;
        const json deep = {{"status", 400}, {"answer", "the arguments of command echo are nested deeper than 128 levels"}};
        EXPECT_EQ(res["deep"], deep);
        EXPECT_EQ(res["deep_objects"], deep);
        EXPECT_EQ(res["deep_small"], deep);
        EXPECT_EQ(res["after_deep"], json({{"status", 200}, {"answer", {{"ok", 1}}}}));
        // Refused on its name and origin, whatever the size of its body.
        EXPECT_EQ(res["refused_big"], json({{"status", 400}, {"answer", "Command secret not allowed by ACL"}}));
        // A call nobody takes is refused on its name too, its body unread
        // (read, it would have been refused as too large).
        EXPECT_EQ(res["unknown_big"], json({{"status", 400}, {"answer", "command nobody not found"}}));
        EXPECT_EQ(res["unknown_plugin_big"], json({{"status", 400}, {"answer", "plugin nobody not found"}}));
        const std::string over = "is larger than the limit of 1048576 bytes";
        EXPECT_EQ(res["over"]["status"], 413);
        EXPECT_EQ(res["over"]["answer"], "the body of command echo " + over);
        // A name the page made up for a plugin's command is quoted on one line.
        EXPECT_EQ(res["over_made_up"], json({{"status", 413}, {"answer", "the body of command plugin:demo|e\\ncho " + over}}));
        EXPECT_EQ(res["raw_over"]["status"], 413);
        EXPECT_EQ(res["raw_over"]["answer"], "the body of command size " + over);
        EXPECT_EQ(res["large"], json({{"status", 200}, {"answer", 900000}}));
        EXPECT_EQ(res["raw_large"], json({{"status", 200}, {"answer", 700000}}));
        EXPECT_EQ(res["large_invalid"],
                  json({{"status", 400}, {"answer", "the arguments of command echo are not valid JSON"}}));
        EXPECT_EQ(res["small"], json({{"status", 200}, {"answer", {{"n", {1, 2}}}}}));
        EXPECT_EQ(res["invoke_over"], json({{"refused", "the body of command measure " + over}}));
        EXPECT_EQ(res["invoke_raw_over"], json({{"refused", "the body of command measure " + over}}));
        EXPECT_EQ(res["invoke_large"], json({{"ok", 900000}}));
        EXPECT_EQ(measured.load(), 1);  // only the call within the limit left the page
    }), 0);
}

}  // namespace
}  // namespace zefo::desktop
