// Channels under Xvfb: messages sent from another thread reach the page's
// callback in the order sent, a closed channel hears nothing more, and a
// value that is not a channel is refused with the argument error text.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/channel.hpp"
#include "desktop/desktop.hpp"
#include "desktop/test_support.hpp"
#include "testing/driven.hpp"

namespace zefo::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The page opens a channel that expects 500 messages and waits for all of them on a promise of its
// own, apart from the command's answer. It then floods a channel it has already closed and checks
// the JSON form, a non-channel argument, a missing one and a non-function callback. The final 200
// ms pause gives any message to the closed channel time to arrive and be counted.
const char* kPage = R"(<!doctype html><html><body><script>
const z = window.__ZEFO__;
async function run() {
  const r = {got: [], closedGot: 0};
  let all;
  const done = new Promise((resolve) => { all = resolve; });
  const ch = z.channel((m) => { r.got.push(m.n); if (r.got.length === 500) all(); });
  r.answer = await z.invoke('plugin:chan|flood', {onEvent: ch, count: 500});
  await done;
  const closed = z.channel(() => { r.closedGot++; });
  closed.close();
  await z.invoke('plugin:chan|flood', {onEvent: closed, count: 20});
  r.json = JSON.parse(JSON.stringify({c: ch})).c.__channel__ === ch.id;
  try { await z.invoke('plugin:chan|flood', {onEvent: 'x', count: 1}); } catch (e) { r.bad = e; }
  try { await z.invoke('plugin:chan|flood', {count: 1}); } catch (e) { r.missing = e; }
  try { z.channel(5); } catch (e) { r.notFunction = String(e); }
  await new Promise((resolve) => setTimeout(resolve, 200));
  return r;
}
run().then((r) => z.invoke('results', r), (e) => z.invoke('results', {failed: String(e)}));
</script></body></html>)";

TEST(DesktopChannel, InOrderFromAnyThreadAndNothingAfterClose) {
    testing::Recorder rec;
    App app(AppConfig{"com.zefo.DesktopChannelTest", "zefo"});
    // Every path gets the test page, whatever address the window loads.
    app.protocol([](const ProtocolRequest&) {
        return ProtocolResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, kPage};
    });
    app.plugin(Plugin{"chan",
                      answer_commands({}, {{"flood",
                                            [](const Invoke& call) -> Expected<Later> {
                                                // On failure `ZEFO_TRY` returns `from_arg`'s error,
                                                // so the page's invoke rejects with that exact text.
                                                ZEFO_TRY(auto channel, Channel::from_arg(call, "onEvent"));
                                                // A missing `count` gives 0, so the flood sends
                                                // nothing.
                                                const int count = call.args().value("count", 0);
                                                // Sent from a thread of its own, answered before the page
                                                // has them all.
                                                return [channel, count](Responder r) {
                                                    // The channel and the responder are copied into the
                                                    // detached thread, so neither depends on the
                                                    // command's frame still existing.
                                                    std::thread([channel, count, r] {
                                                        for (int i = 0; i < count; ++i) channel.send(json{{"n", i}});
                                                        // Resolved right after the last `send` only queued
                                                        // its script, so the answer can reach the page
                                                        // before every message has.
                                                        r.resolve(count);
                                                    }).detach();
                                                };
                                            }}}),
                      nullptr});
    app.on_command([&](const Invoke& call) {
        // Returning false leaves every other command to the plugin.
        if (call.command() != "results") return false;
        rec.push("results", call.args());
        call.resolve(nullptr);
        return true;
    });
    WindowConfig main;
    main.label = "main";
    app.window(main);
    EXPECT_EQ(zefo::testing::run_driven(app, [&](const AppHandle&) {
        auto got = rec.wait_for("results", 60s);
        ASSERT_TRUE(got);
        const json& r = *got;
        ASSERT_FALSE(r.contains("failed")) << r.dump();
        EXPECT_EQ(r["answer"], 500);
        ASSERT_EQ(r["got"].size(), 500u);
        // Messages queued one by one from a worker must arrive as 0 … 499, with no gap and no
        // swap.
        for (int i = 0; i < 500; ++i) ASSERT_EQ(r["got"][i], i);
        // `deliverChannel` finds no entry for a closed id and drops its 20 messages.
        EXPECT_EQ(r["closedGot"], 0);
        EXPECT_EQ(r["json"], true);
        // The string 'x' is not an unsigned number, so it is refused as not a channel.
        EXPECT_EQ(r["bad"], "invalid args `onEvent` for command `flood`: expected a channel");
        // The missing-key text is embedded inside the argument-error text.
        EXPECT_EQ(r["missing"],
                  "invalid args `onEvent` for command `flood`: command flood missing required key onEvent");
        EXPECT_EQ(r["notFunction"], "TypeError: a channel needs a callback");
    }), 0);
}

}  // namespace
}  // namespace zefo::desktop
