// The bridge's commands called from a real page under Xvfb: page -> command
// bridge -> bridge command -> stand-in over loopback HTTP(S) -> the answer in
// the page, while a hung backend call stays pending without blocking the page
// or other calls.
#include <gtest/gtest.h>

#include <map>

#include "bridge/commands.hpp"
#include "bridge/test_support.hpp"
#include "desktop/desktop.hpp"
#include "desktop/on_runtime.hpp"
#include "desktop/test_support.hpp"
#include "state/backend_manager.hpp"
#include "state/backend_port.hpp"
#include "testing/driven.hpp"
#include "testing/eventually.hpp"
#include "testing/page.hpp"

namespace zefo::bridge {
namespace {

using namespace testing;
using zefo::testing::Connection;
using zefo::testing::HttpServer;
using nlohmann::json;

// The one page the custom protocol returns for every request; the calls only need a loaded
// document whose script can reach window.__ZEFO__.
constexpr const char* kPage = "<!doctype html><html><head><title>bridge</title></head><body>bridge</body></html>";

// Starts a call in the page; its outcome lands in window.__calls[id].
void start_call(desktop::Window& w, int id, const std::string& command, const json& args) {
    // Each call owns the slot keyed by its id. It is set to null before the invoke, so an earlier
    // value in that slot cannot be read as this call's outcome.
    const std::string slot = "window.__calls[" + std::to_string(id) + "]";
    // The command name goes through json dump, so it reaches the script as a quoted string
    // literal. An undefined result becomes null, so a resolved call always leaves an object with a
    // v field.
    EXPECT_TRUE(w.eval("window.__calls = window.__calls || {};" + slot + " = null;window.__ZEFO__.invoke(" + json(command).dump() +
           "," + args.dump() + ").then(v => { " + slot + " = {ok: true, v: v === undefined ? null : v}; }, e => { " +
           slot + " = {ok: false, v: e}; });"));
}

// The call's outcome once it is there; null while pending.
json outcome(desktop::Window& w, int id) {
    // JSON.stringify turns the outcome into a string, and the evaluation result is JSON text of
    // that string, so it is parsed twice: once for the string, once for the object. A pending call
    // stringifies to "null" and ends as null.
    auto r = w.eval_with_result("JSON.stringify((window.__calls || {})[" + std::to_string(id) + "] || null)");
    // No evaluation result counts as pending.
    if (!r) return nullptr;
    json text = json::parse(*r, nullptr, false);
    // The false argument makes bad text come back discarded instead of throwing, and anything that
    // is not a string reads as pending.
    return text.is_string() ? json::parse(text.get<std::string>(), nullptr, false) : json(nullptr);
}

// The call's outcome; null, and a failed check naming the call, when it
// does not come.
json wait_outcome(desktop::Window& w, int id) {
    json o;
    // Polls until the slot holds an object; a pending slot keeps giving null, which is not an
    // object.
    EXPECT_TRUE(zefo::testing::eventually([&] { return (o = outcome(w, id)).is_object(); },
                                          "the outcome of call " + std::to_string(id)));
    return o;
}

TEST(BridgeGui, PageCallsReachTheStandInsAndComeBack) {
    CaFiles ca;
    TempDir home;
    EnvGuard env;
    env.set("ZEFO_HOME", home.path().string()).set("ZEFO_API_KEY", "gui-key").set("SSL_CERT_FILE", ca.ca());
    Standin backend("zefo-backend", {"--model", "qwen3:0.6b"}, {{"ZEFO_API_KEY", "gui-key"}});
    Standin support("zefo-support", ca.server_args());
    // The same support program, told to answer 503, so the page can see the transport's error
    // value.
    Standin failing_support("zefo-support", ca.server_args(), {{"ZEFO_STANDIN_STATUS", "503"}});
    // Holds every connection for two minutes without answering, longer than the test runs, so call
    // 0 stays pending.
    HttpServer hung([](const zefo::testing::Request&, Connection& c) { c.stall(std::chrono::milliseconds(120000)); });
    state::backend_port().store(backend.port());

    std::map<std::string, BridgeBody> bodies;
    for (auto& c : bridge_commands(SupportSettings{support.url("https")})) bodies[c.name] = c.body;
    BridgeBody failing_thread;
    // Only support_thread is taken from the 503 set, and it is exposed below under the extra name
    // failing_thread.
    for (auto& c : bridge_commands(SupportSettings{failing_support.url("https")}))
        if (c.name == "support_thread") failing_thread = c.body;

    desktop::App app(desktop::AppConfig{"com.zefo.BridgeGuiTest", "zefo"});
    app.manage(state::make_shared_setup_status());
    app.manage(state::make_shared_backend_manager());
    app.protocol([](const desktop::ProtocolRequest&) {
        return desktop::ProtocolResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, kPage};
    });
    // An unknown name returns false, so the invoke is not claimed here. A found body runs as a
    // task on the runtime and answers through the call's responder.
    app.on_command([&, handle = app.handle()](const desktop::Invoke& call) {
        BridgeBody body;
        if (call.command() == "failing_thread") body = failing_thread;
        else if (auto it = bodies.find(call.command()); it != bodies.end()) body = it->second;
        else return false;
        desktop::on_runtime(run_bridge_body(body, bridge_call(handle, call)))(call.responder());
        return true;
    });
    desktop::WindowConfig main;
    main.label = "main";
    main.title = "bridge";
    app.window(main);

    // run_driven must return 0 for the run to pass.
    EXPECT_EQ(zefo::testing::run_driven(app, [&](const desktop::AppHandle& h) {
        auto w = h.window("main");
        ASSERT_TRUE(w);
        ASSERT_TRUE(zefo::testing::Page(*w).wait_loaded());
        // A call to a backend that never answers stays pending throughout.
        start_call(*w, 0, "fetch_agents", {{"apiUrl", hung.url("")}});
        start_call(*w, 1, "check_health", {{"apiUrl", ""}});
        start_call(*w, 2, "fetch_traces", {{"apiUrl", ""}, {"limit", 2}});
        start_call(*w, 3, "search_memory", {{"apiUrl", ""}, {"query", "usuário"}, {"topK", 1}});
        start_call(*w, 4, "transcribe_audio", {{"apiUrl", ""}, {"audioData", {1, 2, 3}}, {"filename", "a.webm"}});
        // A negative limit fails while the arguments are decoded, with the exact text checked
        // below.
        start_call(*w, 5, "fetch_traces", {{"apiUrl", ""}, {"limit", -1}});
        start_call(*w, 6, "support_send", {{"body", "oi"}});
        start_call(*w, 7, "failing_thread", json::object());
        start_call(*w, 8, "support_report", {{"error", "falhou"}});

        json health = wait_outcome(*w, 1);
        EXPECT_EQ(health, json({{"ok", true}, {"v", {{"engine", "ollama"}, {"model", "qwen3:0.6b"}, {"status", "ok"}}}}));
        json traces = wait_outcome(*w, 2);
        EXPECT_EQ(traces["v"]["traces"].size(), 2u) << traces.dump();
        json search = wait_outcome(*w, 3);
        EXPECT_EQ(search["v"]["query"], "usuário") << search.dump();
        json speech = wait_outcome(*w, 4);
        EXPECT_EQ(speech["v"]["bytes"], 3) << speech.dump();
        json bad = wait_outcome(*w, 5);
        EXPECT_EQ(bad, json({{"ok", false},
                             {"v", "invalid args `limit` for command `fetch_traces`: invalid value: integer `-1`, "
                                   "expected u32"}}));
        json sent = wait_outcome(*w, 6);
        EXPECT_EQ(sent["v"]["body"], "oi") << sent.dump();
        // The transport's error value arrives as a JSON object.
        json failed = wait_outcome(*w, 7);
        EXPECT_EQ(failed, json({{"ok", false},
                                {"v", {{"message", "Support service answered 503 Service Unavailable"}, {"status", 503}}}}));
        json report = wait_outcome(*w, 8);
        // The report's body must contain a fixed progress line, found as a substring of the dumped
        // JSON.
        EXPECT_NE(report["v"]["body"].dump().find("In\xC3\xAD" "cio do app: starting Iniciando..."),
                  std::string::npos)
            << report.dump();

        // This evaluation still returns, so the page's script keeps running while call 0 hangs.
        EXPECT_EQ(outcome(*w, 0), nullptr);  // still pending, the page still answers
    }), 0);
}

}  // namespace
}  // namespace zefo::bridge
