// "global-shortcut" against a stand-in GlobalShortcuts portal on the test's
// own session bus: registering binds the shortcuts in the portal's trigger
// form, the portal's presses reach the page as the "global-shortcut" event,
// unregistering binds the rest and closes the session with the last one;
// without the portal, on a refusal and when the portal never answers,
// `register` fails with the reason.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/plugins/builtins.hpp"
#include "desktop/test_support.hpp"
#include "testing/driven.hpp"
#include "testing/eventually.hpp"

namespace zefo::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const char* kPage = R"(<!doctype html><html><body><script>
const z = window.__ZEFO__;
const events = [];
let waiter = null;
function next() {
  return new Promise((resolve) => { if (events.length) resolve(events.shift()); else waiter = resolve; });
}
const call = async (cmd, args) => {
  try { return {ok: true, v: await z.invoke(cmd, args)}; } catch (e) { return {ok: false, v: e}; }
};
async function run() {
  await z.event.listen('global-shortcut', (e) => {
    if (waiter) { const w = waiter; waiter = null; w(e.payload); } else events.push(e.payload);
  });
  const r = {};
  r.register = await call('plugin:global-shortcut|register', {shortcuts: ['Ctrl+Alt+F12', 'Super+Space']});
  if (!r.register.ok) return r;
  await z.invoke('step', {name: 'registered'});
  r.first = [await next(), await next()];
  r.unregister = await call('plugin:global-shortcut|unregister', {shortcuts: 'Ctrl+Alt+F12'});
  r.unknown = await call('plugin:global-shortcut|unregister', {shortcuts: ['Alt+X']});
  await z.invoke('step', {name: 'unregistered'});
  r.after = await next();
  r.badKey = await call('plugin:global-shortcut|register', {shortcuts: ['Ctrl+Hyper+Q']});
  r.badType = await call('plugin:global-shortcut|register', {shortcuts: 5});
  r.last = await call('plugin:global-shortcut|unregister', {shortcuts: ['Super+Space']});
  return r;
}
run().then((r) => z.invoke('results', r), (e) => z.invoke('results', {failed: String(e)}));
</script></body></html>)";

// The stand-in portal, started in `mode` and stopped with the case.
class StandInPortal {
public:
    explicit StandInPortal(const char* mode) {
        GError* error = nullptr;
        process_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, ZEFO_TEST_PORTAL, mode, nullptr);
        if (!process_) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
        char* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
        EXPECT_STREQ(line, "ready");
        g_free(line);
        g_object_unref(out);
    }
    ~StandInPortal() {
        if (!process_) return;
        g_subprocess_force_exit(process_);
        g_subprocess_wait(process_, nullptr, nullptr);
        g_object_unref(process_);
    }

    // A method of the stand-in's test interface.
    static GVariant* call(const char* method, GVariant* params, const char* reply_type) {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.portal.Desktop", "/org/zefo/TestPortal", "org.zefo.TestPortal", method, params,
            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        g_object_unref(bus);
        return reply;
    }
    static void activate(const char* id) {
        GVariant* reply = call("Activate", g_variant_new("(s)", id), nullptr);
        EXPECT_NE(reply, nullptr);
        if (reply) g_variant_unref(reply);
    }
    static bool closed() {
        GVariant* reply = call("Closed", nullptr, "(b)");
        gboolean out = FALSE;
        if (reply) g_variant_get(reply, "(b)", &out);
        if (reply) g_variant_unref(reply);
        return out;
    }
    static std::vector<std::pair<std::string, std::string>> bound() {
        std::vector<std::pair<std::string, std::string>> out;
        GVariant* reply = call("Bound", nullptr, "(a(ss))");
        if (!reply) return out;
        GVariantIter* it = nullptr;
        g_variant_get(reply, "(a(ss))", &it);
        const gchar* id = nullptr;
        const gchar* trigger = nullptr;
        while (g_variant_iter_next(it, "(&s&s)", &id, &trigger)) out.emplace_back(id, trigger);
        g_variant_iter_free(it);
        g_variant_unref(reply);
        return out;
    }

private:
    GSubprocess* process_ = nullptr;
};

// Runs the page with the facility and hands each step the page reports to
// `on_step` on a thread of its own; gives the page's results.
json run_page(std::function<void(const std::string&)> on_step) {
    testing::Recorder rec;
    App app(AppConfig{"com.zefo.GlobalShortcutTest", "zefo"});
    app.protocol([](const ProtocolRequest&) {
        return ProtocolResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, kPage};
    });
    app.on_command([&](const Invoke& call) {
        if (call.command() != "results" && call.command() != "step") return false;
        rec.push(call.command() == "step" ? call.args().value("name", "") : "results", call.args());
        call.resolve(nullptr);
        return true;
    });
    // Short waits for the portal, so the silent portal's case ends soon.
    plugins::GlobalShortcutSettings settings;
    settings.call_timeout = 2000ms;
    settings.response_timeout = 1500ms;
    app.plugin(plugins::make_global_shortcut_plugin(app.handle(), settings));
    WindowConfig main;
    main.label = "main";
    app.window(main);
    json results;
    EXPECT_EQ(zefo::testing::run_driven(app, [&](const AppHandle&) {
        if (on_step)
            for (const char* step : {"registered", "unregistered"})
                if (rec.wait_for(step, 30s)) on_step(step);
        auto got = rec.wait_for("results", 60s);
        if (got) results = *got;
    }), 0);
    return results;
}

TEST(GlobalShortcut, PortalBindsAndItsPressesReachThePage) {
    StandInPortal portal("answer");
    using Bound = std::vector<std::pair<std::string, std::string>>;
    Bound first_bound, then_bound;
    const json r = run_page([&](const std::string& step) {
        if (step == "registered") {
            first_bound = StandInPortal::bound();
            StandInPortal::activate("Ctrl+Alt+F12");
        } else {
            then_bound = StandInPortal::bound();
            // The unregistered shortcut's press is not passed on; the next one is.
            StandInPortal::activate("Ctrl+Alt+F12");
            StandInPortal::activate("Super+Space");
        }
    });
    ASSERT_FALSE(r.contains("failed")) << r.dump();
    EXPECT_EQ(r["register"], (json{{"ok", true}, {"v", nullptr}})) << r.dump();
    EXPECT_EQ(first_bound, (Bound{{"Ctrl+Alt+F12", "CTRL+ALT+F12"}, {"Super+Space", "LOGO+space"}}));
    EXPECT_EQ(r["first"], (json{{{"shortcut", "Ctrl+Alt+F12"}, {"state", "Pressed"}},
                                {{"shortcut", "Ctrl+Alt+F12"}, {"state", "Released"}}}));
    EXPECT_EQ(r["unregister"], (json{{"ok", true}, {"v", nullptr}}));
    EXPECT_EQ(r["unknown"], (json{{"ok", true}, {"v", nullptr}}));
    EXPECT_EQ(then_bound, (Bound{{"Super+Space", "LOGO+space"}}));
    EXPECT_EQ(r["after"], (json{{"shortcut", "Super+Space"}, {"state", "Pressed"}}));
    EXPECT_EQ(r["badKey"], (json{{"ok", false},
                                 {"v", "invalid args `shortcuts` for command `register`: `Hyper` in `Ctrl+Hyper+Q` "
                                       "is not a modifier"}}));
    EXPECT_EQ(r["badType"], (json{{"ok", false},
                                  {"v", "invalid args `shortcuts` for command `register`: expected a shortcut or a "
                                        "list of them"}}));
    EXPECT_EQ(r["last"], (json{{"ok", true}, {"v", nullptr}}));
    // With none left the session is closed. The close is sent without
    // waiting for its reply, so it may reach the portal after the page's
    // answer: wait for it, within a bound.
    EXPECT_TRUE(zefo::testing::eventually([] { return StandInPortal::closed(); }, "the portal's session to be closed"));
}

// Runs the page with the stand-in portal in `mode` (nullptr: none on the
// bus) and expects `register` to fail with `want`.
void expect_register_fails(const char* mode, const char* want) {
    std::optional<StandInPortal> portal;
    if (mode) portal.emplace(mode);
    const json r = run_page(nullptr);
    EXPECT_EQ(r["register"], (json{{"ok", false}, {"v", want}})) << r.dump();
}

TEST(GlobalShortcut, WithoutThePortalRegisterFails) {
    expect_register_fails(nullptr,
                          "global shortcuts need the desktop's GlobalShortcuts portal, which this session does not "
                          "offer");
}

TEST(GlobalShortcut, RefusalFailsRegister) {
    expect_register_fails("refuse", "the desktop refused the shortcut (response code 2)");
}

TEST(GlobalShortcut, PortalThatNeverAnswersFailsRegisterAfterTheWait) {
    expect_register_fails("silent", "the desktop's GlobalShortcuts portal did not answer in time");
}

}  // namespace
}  // namespace zefo::desktop
