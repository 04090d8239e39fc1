// The calls of one window take effect in the order the page sent them: a
// page fires large calls (whose bodies are read on a worker), bodies that
// fail (invalid, over the limit) and small calls without waiting for any,
// and the shell dispatches them in that order; a failed body answers its
// own call and lets the ones behind it through.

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
const post = (body, type) =>
  fetch('ipc://localhost/record', {method: 'POST', body: body, headers: type ? {'Content-Type': type} : {}})
    .then((r) => r.status, (e) => String(e));
const sent = [
  post(JSON.stringify({n: 1, pad: 'x'.repeat(300000)})),
  post(JSON.stringify({n: 2})),
  post('[' + '1,'.repeat(200000) + ']'),             // large and not JSON
  post(JSON.stringify({n: 4})),
  post(JSON.stringify({n: 5, pad: 'x'.repeat(1500000)})),  // over the limit
  post(JSON.stringify({n: 6})),
  post(new Uint8Array(700000), 'application/octet-stream'),
  post(JSON.stringify({n: 8})),
];
Promise.all(sent).then((statuses) =>
  fetch('ipc://localhost/results', {method: 'POST', body: JSON.stringify({statuses: statuses})}));
</script></body></html>)";

TEST(BridgeOrder, OneWindowsCallsAreDispatchedInTheOrderSent) {
    Recorder rec;
    AppConfig config{"com.zefo.DesktopTestBridgeOrder", "zefo"};
    config.max_command_body = 1 << 20;
    App app(config);
    show_one_page(app, kPage);
    app.access_check([](const AccessRequest&) -> Expected<void> { return {}; });
    app.command_names([](std::string_view c) { return c == "record" || c == "results"; });
    app.on_command([&](const Invoke& call) {
        if (call.command() == "record")
            rec.push("record", call.has_raw_body() ? json(call.raw_body().size()) : json(call.args()["n"].get<int>()));
        else if (call.command() == "results")
            rec.push("results", call.args());
        else
            return false;
        call.resolve(nullptr);
        return true;
    });
    EXPECT_EQ(zefo::testing::run_driven(app, [&](const AppHandle&) {
        auto results = rec.wait_for("results", 120s);
        ASSERT_TRUE(results) << "the page's calls were not all answered";
        EXPECT_EQ((*results)["statuses"], json({200, 200, 400, 200, 413, 200, 200, 200}));
        std::vector<json> dispatched;
        for (std::size_t i = 0; i < rec.count("record"); ++i) {
            auto entry = rec.wait_for("record", 1s, i);
            ASSERT_TRUE(entry);
            dispatched.push_back(*entry);
        }
        EXPECT_EQ(json(dispatched), json({1, 2, 4, 6, 700000, 8}));
    }), 0);
}

}  // namespace
}  // namespace zefo::desktop
