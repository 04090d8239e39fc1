// The desktop layer under Xvfb: a real window on pages served by the app
// protocol, the command bridge from the page and from a cross-origin iframe,
// events, page handlers, a killed content process, the tray over D-Bus and
// single instance.

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "desktop/desktop.hpp"
#include "desktop/internal.hpp"
#include "desktop/test_support.hpp"
#include "testing/driven.hpp"
#include "testing/eventually.hpp"
#include "testing/http_server.hpp"
#include "testing/page.hpp"

namespace zefo::desktop {
namespace {

using nlohmann::json;
using testing::FakeArgs;
using testing::Recorder;
using zefo::testing::eventually;
using zefo::testing::run_driven;
using namespace std::chrono_literals;

using Pages = std::map<std::string, std::pair<std::string, std::string>>;  // path -> (type, body)

// Builds a protocol handler that answers from a fixed path table. A path missing from the table
// gets 404 with body "not found" and no headers. A hit gets 200 with its Content-Type, followed by
// every extra header in the given order. Both the table and the extras are moved into the lambda,
// so the handler owns its copies and can outlive the caller's map.
ProtocolHandler serve(Pages pages, std::vector<std::pair<std::string, std::string>> extra = {}) {
    return [pages = std::move(pages), extra = std::move(extra)](const ProtocolRequest& req) {
        // Lookup is by the exact request path, so "/index.html" and "index.html" are different
        // keys.
        auto it = pages.find(req.path);
        if (it == pages.end()) return ProtocolResponse{404, {}, "not found"};
        ProtocolResponse res{200, {{"Content-Type", it->second.first}}, it->second.second};
        // Extra headers are appended after Content-Type, and nothing here removes duplicates.
        for (auto& h : extra) res.headers.push_back(h);
        return res;
    };
}

// The bridge test replaces the literal FRAME with the iframe server's URL before serving. The
// script comes from /main.js on the app protocol, so it runs with the local origin.
const char* kBridgePage = R"(<!doctype html><html><head><title>start</title></head><body>
<iframe src="FRAME"></iframe><script src="/main.js"></script></body></html>)";

// Runs each bridge case in turn and stores under a key of r either the resolved value or the
// rejection text; the try/catch around each call keeps one rejection from stopping the rest. 1 <<
// 20 gives a command name of 1048576 bytes, and the 3000000-character string tests a large
// argument. The ping listener is awaited before 'results' is sent, so once the driver sees results
// the listener is already in place.
const char* kBridgeScript = R"(
const z = window.__ZEFO__;
async function run() {
  const r = {};
  r.echo = await z.invoke('echo', {text: 'olá', n: 3});
  try { await z.invoke('secret'); r.secret = 'resolved'; } catch (e) { r.secret = e; }
  try { await z.invoke('nope'); r.nope = 'resolved'; } catch (e) { r.nope = e; }
  try { await z.invoke('needs_key', {}); } catch (e) { r.args = e; }
  r.plugin = await z.invoke('plugin:demo|twice', {n: 21});
  try { await z.invoke('plugin:demo|other'); } catch (e) { r.plugin_other = e; }
  try { await z.invoke('plugin:ghost|x'); } catch (e) { r.ghost = e; }
  try { await z.invoke('no\npe'); } catch (e) { r.nope_line = e; }
  try { await z.invoke('plugin:demo|oth\r\ner'); } catch (e) { r.plugin_other_line = e; }
  try { await z.invoke('plugin:gh\tost|x'); } catch (e) { r.ghost_line = e; }
  try { await z.invoke('n'.repeat(1 << 20)); } catch (e) { r.nope_long = e; }
  r.later = await z.invoke('later');
  try { await z.invoke('dropped'); } catch (e) { r.dropped = e; }
  r.raw = await z.invoke('raw', new Uint8Array([1, 2, 255]));
  r.big = await z.invoke('size', {s: 'x'.repeat(3000000)});
  await z.event.listen('ping', (e) => z.invoke('pong', {payload: e.payload}));
  z.invoke('results', r);
}
run();
)";

// Served by the separate HTTP server, so its calls carry a remote origin. It reports the origin
// the host saw for 'whoami' and the outcome of 'echo'; the access check refuses 'echo' for
// non-local origins.
const char* kFramePage = R"(<!doctype html><html><body><script>
const z = window.__ZEFO__;
z.invoke('whoami').then((o) => z.invoke('frame_report', {origin: o}),
                        (e) => z.invoke('frame_report', {error: e}));
z.invoke('echo', {}).then(() => z.invoke('frame_echo', {ok: true}),
                          (e) => z.invoke('frame_echo', {error: e}));
</script></body></html>)";

TEST(DesktopApp, CommandBridgeWithAccessCheckPluginsLateAnswersAndEvents) {
    // Replies with the frame page to every request, whatever the path, which gives the iframe a
    // real non-local origin.
    zefo::testing::HttpServer frame_server([](const zefo::testing::Request&, zefo::testing::Connection& c) {
        c.reply(200, "text/html; charset=utf-8", kFramePage);
    });
    Recorder rec;
    App app(AppConfig{"com.zefo.DesktopTestBridge", "zefo"});
    std::string page = kBridgePage;
    // Replaces the five-character FRAME marker, which is always present in kBridgePage.
    page.replace(page.find("FRAME"), 5, frame_server.origin() + "/frame.html");
    app.protocol(serve({{"/index.html", {"text/html; charset=utf-8", page}}, {"/main.js", {"text/javascript; charset=utf-8", kBridgeScript}}}));
    // The access check may run on another thread than the driver, so checks_mu guards every read
    // and write of checks.
    std::vector<json> checks;
    std::mutex checks_mu;
    // The check runs before any plugin or command handler, and an error it returns becomes the
    // rejection text the page sees. That is why "secret" never reaches the "must not run" branch.
    // Non-local origins may call only whoami, frame_report and frame_echo.
    app.access_check([&](const AccessRequest& req) -> Expected<void> {
        {
            std::lock_guard lk(checks_mu);
            checks.push_back({{"cmd", req.command}, {"window", req.window_label}, {"webview", req.webview_label},
                              {"local", req.origin.local}, {"origin", req.origin.url}});
        }
        if (req.command == "secret") return fail("Command secret not allowed by ACL");
        if (!req.origin.local && req.command != "whoami" && req.command != "frame_report" &&
            req.command != "frame_echo")
            return fail("Command " + std::string(req.command) + " not allowed by ACL");
        return {};
    });
    // Handles only "twice": 21 * 2 gives the 42 the driver expects. Returning false for "other"
    // leaves the command unclaimed, which the bridge reports as "command other not found".
    app.plugin(Plugin{"demo",
                      [](const Invoke& call) {
                          if (call.command() != "twice") return false;
                          call.resolve(Args(call).u32("n").value() * 2);
                          return true;
                      },
                      nullptr});
    // Returning true claims the command and returning false leaves it unknown: "nope" falls
    // through to false and comes back as "command nope not found". "dropped" is claimed but never
    // answered.
    app.on_command([&](const Invoke& call) {
        const auto& c = call.command();
        if (c == "echo") call.resolve(call.args());
        else if (c == "secret") call.resolve("must not run");
        else if (c == "needs_key") {
            auto v = Args(call).text("modelName");
            // The page passes an empty object, so text("modelName") fails. Its error text goes to
            // reject unchanged and yields the long "invalid args" message the driver checks.
            v ? call.resolve(*v) : call.reject(v.error());
        } else if (c == "later") {
            // Answered from another thread after the handler returned.
            std::thread([r = call.responder()] {
                std::this_thread::sleep_for(20ms);
                r.resolve(json{{"late", true}});
            }).detach();
        } else if (c == "dropped") {
            // Taken but never answered: the bridge rejects it.
        } else if (c == "raw") call.resolve(json{{"bytes", call.raw_body().size()}, {"window", call.window().label()}});
        else if (c == "whoami") call.resolve(call.origin().url);
        else if (c == "size") call.resolve(call.args()["s"].get<std::string>().size());
        else if (c == "results" || c == "pong" || c == "frame_report" || c == "frame_echo") {
            // Stores the arguments under the command name so the driver can wait for them.
            // resolve(nullptr) settles the page's promise.
            rec.push(c, call.args());
            call.resolve(nullptr);
        } else return false;
        return true;
    });
    WindowConfig main;
    main.label = "main";
    main.title = "Test";
    main.inner_size = LogicalSize{640, 480};
    app.window(main);

    // Runs the app's loop and calls the driver lambda with a handle; the returned value is the
    // app's exit code. The lifecycle test checks that the driver is not on the main thread.
    int code = run_driven(app, [&](const AppHandle& h) {
        // Blocks until the page's 'results' call is recorded. The result is empty if it never
        // arrives, which the ASSERT catches.
        auto r = rec.wait_for("results");
        ASSERT_TRUE(r);
        const json& res = *r;
        EXPECT_EQ(res["echo"], json({{"text", "olá"}, {"n", 3}}));
        EXPECT_EQ(res["secret"], "Command secret not allowed by ACL");
        EXPECT_EQ(res["nope"], "command nope not found");
        EXPECT_EQ(res["args"], "invalid args `modelName` for command `needs_key`: command needs_key missing required "
                               "key modelName");
        EXPECT_EQ(res["plugin"], 42);
        EXPECT_EQ(res["plugin_other"], "command other not found");
        EXPECT_EQ(res["ghost"], "plugin ghost not found");
        // A name the page made up is quoted on one line.
        EXPECT_EQ(res["nope_line"], "command no\\npe not found");
        EXPECT_EQ(res["plugin_other_line"], "command oth\\r\\ner not found");
        EXPECT_EQ(res["ghost_line"], "plugin gh\\tost not found");
        // A made-up name of 1 MiB is cut in the refusal.
        const std::string nope_long = res["nope_long"].get<std::string>();
        // The cut message keeps a prefix of the name and reports its full length of 1048576 bytes.
        // The size check bounds the whole refusal by kMessageValueMax plus the fixed "command  not
        // found" text.
        EXPECT_TRUE(nope_long.starts_with("command nnn")) << nope_long;
        EXPECT_TRUE(nope_long.ends_with(" (cut: 1048576 bytes in all) not found")) << nope_long;
        EXPECT_LE(nope_long.size(), std::string("command  not found").size() + kMessageValueMax);
        EXPECT_EQ(res["later"], json({{"late", true}}));
        EXPECT_EQ(res["dropped"], "command dropped was not answered");
        EXPECT_EQ(res["raw"], json({{"bytes", 3}, {"window", "main"}}));
        EXPECT_EQ(res["big"], 3000000);

        // The iframe's calls carry its own origin, not the page's.
        auto frame = rec.wait_for("frame_report");
        ASSERT_TRUE(frame);
        EXPECT_EQ((*frame)["origin"], frame_server.origin());
        auto frame_echo = rec.wait_for("frame_echo");
        ASSERT_TRUE(frame_echo);
        // 'echo' from the frame is refused because the access check allows only three commands for
        // non-local origins.
        EXPECT_EQ((*frame_echo)["error"], "Command echo not allowed by ACL");
        {
            std::lock_guard lk(checks_mu);
            bool saw_local_echo = false, saw_remote_whoami = false;
            // Every recorded check, including those for the iframe's calls, names the "main"
            // window and the "main" webview.
            for (auto& c : checks) {
                EXPECT_EQ(c["window"], "main");
                EXPECT_EQ(c["webview"], "main");
                if (c["cmd"] == "echo" && c["local"] == true) saw_local_echo = c["origin"] == "zefo://localhost";
                if (c["cmd"] == "whoami")
                    saw_remote_whoami = c["local"] == false && c["origin"] == frame_server.origin();
            }
            EXPECT_TRUE(saw_local_echo);
            EXPECT_TRUE(saw_remote_whoami);
        }

        // Events reach the page's listener; one with no listener goes nowhere.
        h.emit("unheard", 1);
        h.emit("ping", json{{"k", 1}});
        auto pong = rec.wait_for("pong");
        ASSERT_TRUE(pong);
        EXPECT_EQ((*pong)["payload"], json({{"k", 1}}));
        // emit_to returns success for an existing window label and false for an unknown one such
        // as "nowhere".
        ASSERT_TRUE(h.emit_to("main", "ping", 2));
        // Index 1 selects the second "pong" record, because the first one stays in the recorder.
        auto pong2 = rec.wait_for("pong", 10s, 1);
        ASSERT_TRUE(pong2);
        EXPECT_EQ((*pong2)["payload"], 2);
        EXPECT_FALSE(h.emit_to("nowhere", "ping", 3));
    });
    EXPECT_EQ(code, 0);
}

// The inline script would set inlineRan, but the CSP that serve adds for .html blocks it. The
// _blank link feeds the new-window check, and the iframe feeds the init-script check.
const char* kHandlersPage = R"(<!doctype html><html><head><title>first</title>
<script>window.inlineRan = true;</script></head><body>
<a id="blank" href="https://example.invalid/link" target="_blank">link</a>
<iframe src="/child.html"></iframe><script src="/page.js"></script></body></html>)";

// Reports whether the init script set __BOOT__ and whether the inline script ran; null stands for
// an unset __BOOT__.
const char* kHandlersScript = R"(
window.__ZEFO__.invoke('loaded', {boot: window.__BOOT__ === undefined ? null : window.__BOOT__,
                                  inline: window.inlineRan === true});
)";

const char* kChildPage = R"(<!doctype html><html><body><script src="/child.js"></script></body></html>)";
// Same report from the child frame; the driver expects null here.
const char* kChildScript = R"(
window.__ZEFO__.invoke('child', {boot: window.__BOOT__ === undefined ? null : window.__BOOT__});
)";

TEST(DesktopApp, PageHandlersDownloadsVisibilityAndReloadAfterKilledContentProcess) {
    Recorder rec;
    // The directory name includes the pid so that concurrent test processes do not share it. It is
    // removed after the run.
    auto dir = std::filesystem::temp_directory_path() / ("desktop-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    App app(AppConfig{"com.zefo.DesktopTestHandlers", "zefo"});
    // The policy header is applied: the inline script must not run, and the
    // bridge still works under a policy that limits fetch.
    app.protocol([](const ProtocolRequest& req) {
        // The table is built once and reused by every request.
        static const Pages pages = {{"/page.html", {"text/html; charset=utf-8", kHandlersPage}},
                                    {"/page.js", {"text/javascript", kHandlersScript}},
                                    {"/child.html", {"text/html", kChildPage}},
                                    {"/child.js", {"text/javascript", kChildScript}}};
        // Builds a serve handler for this request and applies it at once, then adds the policy
        // header to the response it returns.
        auto res = serve(pages)(req);
        if (req.path.ends_with(".html")) res.headers.emplace_back("Content-Security-Policy",
                                     "default-src 'self'; script-src 'self'; connect-src 'self' https:");
        return res;
    });
    // Records every command under its own name and answers with null, so each page promise
    // settles.
    app.on_command([&](const Invoke& call) {
        rec.push(call.command(), call.args());
        call.resolve(nullptr);
        return true;
    });
    WindowConfig config;
    config.label = "main";
    config.content = AppPage{"page.html"};
    // Runs before the page's scripts, so page.js sees __BOOT__ as 'hi'; the child frame does not
    // get it.
    config.init_scripts = {"window.__BOOT__ = 'hi';"};
    config.on_title_changed = [&](const Window&, const std::string& title) { rec.push("title:" + title); };
    config.on_new_window = [&](const Window&, const std::string& url) { rec.push("new_window", url); };
    // Records the proposed file name, which comes from the link's download attribute ("nota.txt").
    // It then points the download at dir/saved.txt and returns true so the download goes ahead.
    config.on_download_requested = [&](const Window&, DownloadRequested& d) {
        rec.push("download_requested", d.destination.filename().string());
        d.destination = dir / "saved.txt";
        return true;
    };
    config.on_download_finished = [&](const Window&, const DownloadFinished& d) {
        // path is optional; an empty string is recorded when it is absent.
        rec.push("download_finished", {{"path", d.path ? d.path->string() : ""}, {"success", d.success}});
    };
    // Maps the termination to "crashed" or "other"; the SIGKILL below is expected to produce
    // "crashed".
    config.on_process_terminated = [&](const Window&, ProcessTermination why) {
        rec.push("terminated", why == ProcessTermination::Crashed ? "crashed" : "other");
    };
    config.on_page_load = [&](const Window&, const PageLoad& load) {
        // Only Finished loads are recorded, so the first "finished" record is the initial page.
        if (load.event == PageLoadEvent::Finished) rec.push("finished", load.url);
    };
    app.window(config);

    int code = run_driven(app, [&](const AppHandle& h) {
        auto w = h.window("main");
        ASSERT_TRUE(w);
        auto loaded = rec.wait_for("loaded");
        ASSERT_TRUE(loaded);
        EXPECT_EQ((*loaded)["boot"], "hi");
        // false because the policy header blocked the inline script.
        EXPECT_EQ((*loaded)["inline"], false);
        auto child = rec.wait_for("child");
        ASSERT_TRUE(child);
        EXPECT_EQ((*child)["boot"], nullptr);  // init scripts run in the top frame only
        auto finished = rec.wait_for("finished");
        ASSERT_TRUE(finished);
        EXPECT_EQ(*finished, "zefo://localhost/page.html");

        // The title change reaches on_title_changed, which records "title:changed".
        ASSERT_TRUE(w->eval("document.title = 'changed'"));
        EXPECT_TRUE(rec.wait_for("title:changed"));

        // Both new-window paths reach the handler; no window is created.
        ASSERT_TRUE(w->eval("document.getElementById('blank').click()"));
        auto link = rec.wait_for("new_window");
        ASSERT_TRUE(link);
        EXPECT_EQ(*link, "https://example.invalid/link");
        ASSERT_TRUE(w->eval("window.open('https://example.invalid/open')"));
        auto opened = rec.wait_for("new_window", 10s, 1);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, "https://example.invalid/open");
        // Still one window, because the handler only records and never opens one.
        EXPECT_EQ(h.windows().size(), 1u);

        // A download lands where the handler said.
        ASSERT_TRUE(w->eval("const a = document.createElement('a');"
                            "a.href = URL.createObjectURL(new Blob(['conteúdo'], {type: 'text/plain'}));"
                            "a.download = 'nota.txt'; document.body.appendChild(a); a.click();"));
        // The Blob text is multi-byte UTF-8, so the byte-for-byte file compare below also checks
        // the encoding.
        auto proposed = rec.wait_for("download_requested");
        ASSERT_TRUE(proposed);
        EXPECT_EQ(*proposed, "nota.txt");
        auto done = rec.wait_for("download_finished");
        ASSERT_TRUE(done);
        EXPECT_EQ((*done)["success"], true);
        EXPECT_EQ((*done)["path"], (dir / "saved.txt").string());
        std::ifstream saved(dir / "saved.txt");
        std::string content((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, "conteúdo");

        // Window state and content visibility.
        EXPECT_EQ(w->is_visible().value_or(false), true);
        ASSERT_TRUE(w->hide());
        EXPECT_EQ(w->is_visible().value_or(true), false);
        ASSERT_TRUE(w->show());
        EXPECT_EQ(w->is_visible().value_or(false), true);
        // The outer result checks that the query worked and the inner optional checks that a
        // monitor was found.
        auto monitor = w->current_monitor();
        ASSERT_TRUE(monitor);
        ASSERT_TRUE(monitor->has_value());
        EXPECT_EQ((*monitor)->area.width, 1280);
        EXPECT_EQ((*monitor)->scale_factor, 1.0);
        // visibilityState changes asynchronously, so each side is polled with eventually rather
        // than read once.
        ASSERT_TRUE(w->set_webview_visible(false));
        EXPECT_TRUE(eventually([&] { return zefo::testing::Page(*w).gives("document.visibilityState", "hidden"); },
                               "the page to be hidden"));
        ASSERT_TRUE(w->set_webview_visible(true));
        EXPECT_TRUE(eventually([&] { return zefo::testing::Page(*w).gives("document.visibilityState", "visible"); },
                               "the page to be visible"));

        // The content process dies; a reload brings the page back.
        auto pids = testing::web_processes();
        ASSERT_FALSE(pids.empty());
        for (auto pid : pids) kill(pid, SIGKILL);
        auto why = rec.wait_for("terminated");
        ASSERT_TRUE(why);
        EXPECT_EQ(*why, "crashed");
        // Reload must bring the page back; its second 'loaded' call is index 1.
        ASSERT_TRUE(w->reload());
        EXPECT_TRUE(rec.wait_for("loaded", 10s, 1));
    });
    EXPECT_EQ(code, 0);
    // Runs after run_driven has returned, so it runs even when a check inside the driver failed.
    std::filesystem::remove_all(dir);
}

TEST(DesktopApp, LifecycleManagedStateAndExitCodes) {
    Recorder rec;
    {
        App app(AppConfig{"com.zefo.DesktopTestLife", "zefo"});
        // manage stores one value per type, and state<T> looks it up by type: int and std::string
        // are found, double gives nullptr.
        app.manage(42);
        app.manage(std::string("state"));
        // A plugin with no command handler and only a setup hook. The hook has already run when
        // the driver starts, so "plugin-setup" is the only record at that point.
        app.plugin(Plugin{"first", nullptr, [&](const AppHandle&) -> Expected<void> {
                              rec.push("plugin-setup");
                              return {};
                          }});
        // Records the run event's kind with its code, or -1 when the event carries none.
        app.on_run_event([&](const AppHandle&, const RunEvent& e) {
            rec.push(e.kind == RunEvent::Kind::ExitRequested ? "exit-requested" : "exit", e.code ? *e.code : -1);
        });
        int code = run_driven(app, [&](const AppHandle& h) {
            EXPECT_EQ(rec.names(), std::vector<std::string>{"plugin-setup"});
            ASSERT_NE(h.state<int>(), nullptr);
            EXPECT_EQ(*h.state<int>(), 42);
            EXPECT_EQ(*h.state<std::string>(), "state");
            EXPECT_EQ(h.state<double>(), nullptr);
            EXPECT_FALSE(h.on_main_thread());
            bool ran_on_main = false;
            // Runs the lambda on the main loop and blocks until it has run. The result is truthy
            // only while the loop is alive, as the post-loop check below shows.
            ASSERT_TRUE(h.run_on_main_wait([&] { ran_on_main = h.on_main_thread(); }));
            EXPECT_TRUE(ran_on_main);
            h.exit(7);  // the later exit(0) of the driver is ignored
        });
        // exit(7) set the code; the exit-requested record carries it too. A timeout of 0s reads a
        // record that is already stored.
        EXPECT_EQ(code, 7);
        EXPECT_EQ(rec.names(), (std::vector<std::string>{"plugin-setup", "exit-requested", "exit"}));
        EXPECT_EQ(*rec.wait_for("exit-requested", 0s), 7);
        // After the loop, other threads get an error instead of waiting.
        std::thread([h = app.handle()] { EXPECT_FALSE(h.run_on_main_wait([] {})); }).join();
    }
    {
        // A failing setup hook ends the run with a failure code.
        App app(AppConfig{"com.zefo.DesktopTestLife2", "zefo"});
        // A failing setup hook makes run return 1 and print the hook's error to stderr.
        app.setup([](const AppHandle&) -> Expected<void> { return fail("no tray"); });
        FakeArgs args;
        ::testing::internal::CaptureStderr();
        // Runs without a driver: the setup failure ends the run before any driver would be needed.
        int code = app.run(args.argc, args.argv);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 1);
        EXPECT_NE(err.find("error while running the setup hook: no tray"), std::string::npos) << err;
    }
}

TEST(DesktopApp, StopSignalEndsTheRunThroughTheExitHandlers) {
    // SIGTERM must not kill the process outright: it becomes an exit request,
    // so the exit handlers (which stop the child services) still run.
    Recorder rec;
    App app(AppConfig{"com.zefo.DesktopTestSignal", "zefo"});
    app.on_run_event([&](const AppHandle&, const RunEvent& e) {
        rec.push(e.kind == RunEvent::Kind::ExitRequested ? "exit-requested" : "exit", e.code ? *e.code : -1);
    });
    // Sends SIGTERM to this process from inside setup, so the signal arrives while the loop is
    // starting.
    app.setup([](const AppHandle&) -> Expected<void> {
        ::kill(::getpid(), SIGTERM);
        return {};
    });
    FakeArgs args;
    int code = app.run(args.argc, args.argv);
    // The stop signal counts as a normal exit with code 0, and both exit events fire in order.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(rec.names(), (std::vector<std::string>{"exit-requested", "exit"}));
}

// What the window manager sends when the user clicks the close button.
void send_close(const AppHandle& h, const Window& w) {
    (void)h.run_on_main_wait([&] {
        // GTK calls must run on the main thread, so the event is built and dispatched inside
        // run_on_main_wait.
        GtkWidget* win = w.state()->window;
        GdkEvent* ev = gdk_event_new(GDK_DELETE);
        // The window is referenced because the event holds it and gdk_event_free releases that
        // reference.
        ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(win)));
        ev->any.send_event = TRUE;
        // gtk_main_do_event dispatches the synthetic delete event like a real one, so the
        // window-event handlers receive CloseRequested.
        gtk_main_do_event(ev);
        gdk_event_free(ev);
    });
}

// With the shell's own file-drop handling off, the page keeps its drop
// target: the web view still accepts drags, so drops reach the page.
TEST(DesktopApp, FileDropOffLeavesThePagesDropTargetAlone) {
    App app(AppConfig{"com.zefo.DesktopTestDrop", "zefo"});
    app.protocol(serve({{"/index.html", {"text/html", "<!doctype html><title>d</title>"}}}));
    WindowConfig main;
    main.label = "main";
    main.file_drop = false;
    app.window(main);
    int code = run_driven(app, [&](const AppHandle& h) {
        auto w = h.window("main");
        ASSERT_TRUE(w);
        bool has_targets = false;
        (void)h.run_on_main_wait([&] {
            // A non-null target list means the web view is still registered as a drag destination.
            GtkTargetList* targets = gtk_drag_dest_get_target_list(GTK_WIDGET(w->state()->webview));
            has_targets = targets != nullptr;
        });
        EXPECT_TRUE(has_targets);
    });
    EXPECT_EQ(code, 0);
}

TEST(DesktopApp, WindowEventsPreventedCloseAndDestroyedWindows) {
    Recorder rec;
    App app(AppConfig{"com.zefo.DesktopTestWindows", "zefo"});
    app.protocol(serve({{"/index.html", {"text/html", "<!doctype html><title>w</title>"}}}));
    // One handler for all windows. A close of "main" is prevented after the window is hidden; a
    // close of any other window is allowed.
    app.on_window_event([&](const Window& w, WindowEvent& e) {
        using K = WindowEvent::Kind;
        if (e.kind == K::CloseRequested) {
            rec.push("close:" + w.label());
            if (w.label() == "main") {
                (void)w.hide();
                e.prevent_close();
            }
        } else if (e.kind == K::Resized) {
            // Sizes are recorded as [width, height] and positions as [x, y].
            rec.push("resized:" + w.label(), {e.size.width, e.size.height});
        } else if (e.kind == K::Moved) {
            rec.push("moved:" + w.label(), {e.position.x, e.position.y});
        } else if (e.kind == K::Destroyed) {
            rec.push("destroyed:" + w.label());
        }
    });
    WindowConfig main;
    main.label = "main";
    main.inner_size = LogicalSize{400, 300};
    app.window(main);
    WindowConfig other;
    other.label = "other";
    // "other" starts hidden and unfocused, so its visibility query below returns false.
    other.visible = false;
    other.focused = false;
    // A per-window handler that runs in addition to the app-wide one. The count check below proves
    // it heard the close request exactly once.
    other.on_event = [&](const Window&, WindowEvent& e) {
        if (e.kind == WindowEvent::Kind::CloseRequested) rec.push("own-close:other");
    };
    app.window(other);

    int code = run_driven(app, [&](const AppHandle& h) {
        // The first Resized event of "main" carries the 400x300 inner size from its config.
        auto size = rec.wait_for("resized:main");
        ASSERT_TRUE(size);
        EXPECT_EQ(*size, json({400, 300}));
        auto main_window = h.window("main");
        auto other_window = h.window("other");
        ASSERT_TRUE(main_window && other_window);
        EXPECT_EQ(other_window->is_visible().value_or(true), false);

        // A prevented close keeps the window: hidden, still there.
        send_close(h, *main_window);
        ASSERT_TRUE(rec.wait_for("close:main"));
        // The lookup still finds "main", because the prevented close left the window in place.
        EXPECT_TRUE(h.window("main"));
        EXPECT_EQ(main_window->is_visible().value_or(true), false);

        // An allowed close destroys it: both handlers hear the request.
        send_close(h, *other_window);
        ASSERT_TRUE(rec.wait_for("destroyed:other"));
        EXPECT_EQ(rec.count("own-close:other"), 1u);
        EXPECT_FALSE(h.window("other"));
        // The Window object taken before destruction is now stale, and its calls return the "is
        // closed" error.
        auto gone = other_window->show();
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error(), "window `other` is closed");

        // Built from another thread; labels are unique.
        EXPECT_FALSE(h.create_window(main));
        WindowConfig third;
        third.label = "third";
        // A physical position, which the Moved event reports back as [100, 50].
        third.position = PhysicalPosition{100, 50};
        auto built = h.create_window(third);
        ASSERT_TRUE(built) << built.error();
        auto moved = rec.wait_for("moved:third");
        ASSERT_TRUE(moved);
        EXPECT_EQ(*moved, json({100, 50}));
    });
    EXPECT_EQ(code, 0);
}

// Reads the exported menu: label -> (dbusmenu id, enabled, toggle state).
struct Entry {
    // dbusmenu id of the item, which click() passes as the Event target.
    int id;
    bool enabled;
    // The item's toggle-state value, or -1 when the property is absent.
    int toggle;
};
// Calls GetLayout on the tray's menu object with parent id 0, depth -1 and an empty property
// filter, then reads the root's direct children only. It returns a map keyed by label. When order
// is given, it also receives each label in menu order, including empty ones. A failed call gives
// an empty map.
std::map<std::string, Entry> read_menu(GDBusConnection* bus, const std::string& dest,
                                       std::vector<std::string>* order = nullptr) {
    std::map<std::string, Entry> out;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, dest.c_str(), "/org/ayatana/NotificationItem/main/Menu", "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    // The reply is null on a D-Bus error or after the 2000ms timeout.
    if (!reply) return out;
    // The reply's second value is the layout; the layout's third value is the array of children.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // Each child arrives wrapped in a variant and is unwrapped before its id and properties
        // are read.
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        g_variant_get_child(child, 0, "i", &id);
        GVariant* props = g_variant_get_child_value(child, 1);
        const char* label = nullptr;
        // Defaults for absent properties: enabled, toggle -1 and no label.
        gboolean enabled = TRUE;
        gint32 toggle = -1;
        // "&s" borrows the string from props, so it is copied into name before props is released.
        g_variant_lookup(props, "label", "&s", &label);
        g_variant_lookup(props, "enabled", "b", &enabled);
        g_variant_lookup(props, "toggle-state", "i", &toggle);
        std::string name = label ? label : "";
        // order keeps empty labels such as the separator, so positions match the menu.
        if (order) order->push_back(name);
        // Items without a label are left out of the map. If two labels are equal, the later item
        // wins.
        if (!name.empty()) out[name] = Entry{id, bool(enabled), toggle};
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
}

// Sends a "clicked" Event with int32 0 data and timestamp 0 to item id, and discards the reply.
void click(GDBusConnection* bus, const std::string& dest, int id) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, dest.c_str(), "/org/ayatana/NotificationItem/main/Menu", "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}

// Re-reads the menu up to 100 times at 50ms intervals, about five seconds in all, and stops once
// pred holds. It returns the last read even if pred never held. order is cleared before each read,
// so it always reflects the final read.
template <class Pred>
std::map<std::string, Entry> menu_until(GDBusConnection* bus, const std::string& dest, Pred pred,
                                        std::vector<std::string>* order = nullptr) {
    std::map<std::string, Entry> menu;
    for (int i = 0; i < 100; ++i) {
        if (order) order->clear();
        menu = read_menu(bus, dest, order);
        if (pred(menu)) break;
        std::this_thread::sleep_for(50ms);
    }
    return menu;
}

TEST(DesktopApp, TrayMenuDrivenOverDbus) {
    Recorder rec;
    App app(AppConfig{"com.zefo.DesktopTestTray", "zefo"});
    // The menu is addressed at this session-bus connection's unique name.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    std::string dest = g_dbus_connection_get_unique_name(bus);
    std::optional<TrayIcon> tray;
    int code = run_driven(app, [&](const AppHandle& h) {
        // A 16x16 RGBA image of 1024 bytes, all 0xff.
        Image icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0xff)};
        auto built = h.create_tray(TrayConfig{"main", "Zefo", icon,
                                              {MenuEntry::item("show", "Mostrar / Ocultar"),
                                               MenuEntry::item("health", "Status: iniciando...", false),
                                               MenuEntry::check("widget", "Widget na mesa", true),
                                               MenuEntry::separator(), MenuEntry::item("quit", "Sair do Zefo")},
                                              [&](const AppHandle&, const std::string& id) { rec.push("menu", id); },
                                              {},
                                              {}});
        ASSERT_TRUE(built) << built.error();
        // A second tray with the existing id "main" is refused.
        EXPECT_FALSE(h.create_tray(TrayConfig{"main", "", std::nullopt, {}, nullptr, {}, {}}));
        auto t = h.tray("main");
        ASSERT_TRUE(t);
        // The icon is named by the absolute path of its file; no icon theme
        // path is set (the indicator library misreads one without a host).
        auto icon_state = h.run_on_main_wait([&] {
            std::shared_ptr<detail::TrayState> ts_ptr;
            {
                // The shared tray map is read under its mutex. The shared_ptr copy keeps the state
                // alive after the lock is released.
                std::lock_guard lk(h.shared()->mu);
                ts_ptr = h.shared()->trays.at("main");
            }
            auto& ts = *ts_ptr;
            gchar* theme_path = nullptr;
            g_object_get(ts.indicator, "icon-theme-path", &theme_path, nullptr);
            EXPECT_EQ(theme_path, nullptr);
            g_free(theme_path);
            std::string icon = app_indicator_get_icon(ts.indicator);
            EXPECT_TRUE(std::filesystem::path(icon).is_absolute()) << icon;
            EXPECT_TRUE(std::filesystem::is_regular_file(icon)) << icon;
        });
        ASSERT_TRUE(icon_state);
        // Waits for the last item so the whole menu has been exported before it is read.
        auto menu = menu_until(bus, dest, [](auto& m) { return m.count("Sair do Zefo") > 0; });
        ASSERT_EQ(menu.count("Mostrar / Ocultar"), 1u);
        // "health" was created disabled and "widget" checked, which the export shows as enabled
        // false and toggle-state 1.
        EXPECT_FALSE(menu["Status: iniciando..."].enabled);
        EXPECT_EQ(menu["Widget na mesa"].toggle, 1);

        // A click on the disabled item never reaches the handler.
        click(bus, dest, menu["Status: iniciando..."].id);
        click(bus, dest, menu["Mostrar / Ocultar"].id);
        ASSERT_TRUE(rec.wait_for("menu"));
        click(bus, dest, menu["Widget na mesa"].id);
        ASSERT_TRUE(rec.wait_for("menu", 10s, 1));
        // Changing the mark from code is no click.
        auto widget = t->item("widget");
        ASSERT_TRUE(widget);
        // A mark set from code records nothing, so after the quit click there are exactly three
        // records.
        ASSERT_TRUE(widget->set_checked(true));
        EXPECT_EQ(widget->is_checked().value_or(false), true);
        click(bus, dest, menu["Sair do Zefo"].id);
        ASSERT_TRUE(rec.wait_for("menu", 10s, 2));
        std::vector<std::string> expected{"menu", "menu", "menu"};
        EXPECT_EQ(rec.names(), expected);
        std::vector<std::string> ids;
        // Index i reads the i-th "menu" record, which gives the click order.
        for (size_t i = 0; i < 3; ++i) ids.push_back(*rec.wait_for("menu", 1s, i));
        EXPECT_EQ(ids, (std::vector<std::string>{"show", "widget", "quit"}));

        // Later changes reach the exported menu.
        auto health = t->item("health");
        ASSERT_TRUE(health);
        ASSERT_TRUE(health->set_text("Status: pronto"));
        ASSERT_TRUE(t->set_tooltip("Zefo (2)"));
        // Inserting at 1 puts the new item after "show". menu_ids lists the separator as "".
        ASSERT_TRUE(t->insert(1, MenuEntry::item("whatsapp", "WhatsApp")));
        EXPECT_EQ(t->menu_ids().value_or(std::vector<std::string>{}),
                  (std::vector<std::string>{"show", "whatsapp", "health", "widget", "", "quit"}));
        std::vector<std::string> order;
        // Waits until both the insert and the new text appear in the export, and keeps the final
        // order.
        menu_until(bus, dest, [](auto& m) { return m.count("WhatsApp") && m.count("Status: pronto"); }, &order);
        EXPECT_EQ(order, (std::vector<std::string>{"Mostrar / Ocultar", "WhatsApp", "Status: pronto",
                                                   "Widget na mesa", "", "Sair do Zefo"}));
        // set_checked fails on a plain item.
        EXPECT_FALSE(health->set_checked(true));  // not a check item
    });
    EXPECT_EQ(code, 0);
    g_object_unref(bus);
}

// Starts the helper as a second launch and waits (bounded) for its exit code.
int launch_second(const std::string& id) {
    // The child changes to /tmp, so the first instance should report that cwd, and then execs the
    // helper with the id and --hidden. Exit code 90 means chdir failed and 91 means exec failed.
    // The parent polls 200 times at 50ms, about ten seconds. It returns the exit status, 128 if
    // the child was ended by a signal, or -1 after killing a child that outlived the wait.
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir("/tmp") != 0) _exit(90);
        execl(ZEFO_DESKTOP_INSTANCE_HELPER, ZEFO_DESKTOP_INSTANCE_HELPER, id.c_str(), "--hidden", nullptr);
        _exit(91);
    }
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(50ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// The app runs as the first instance under id. The helper, launched with the same id, is the
// second launch and hands over its arguments and cwd. The handler must run on the main thread.
void second_instance_case(const std::string& id) {
    Recorder rec;
    App app(AppConfig{id, "zefo"});
    app.on_second_instance([&](const AppHandle& h, const std::vector<std::string>& args, const std::string& cwd) {
        EXPECT_TRUE(h.on_main_thread());
        rec.push("second", {{"args", args}, {"cwd", cwd}});
    });
    int code = run_driven(app, [&](const AppHandle&) {
        // The helper is expected to exit with 0 once it has handed over.
        EXPECT_EQ(launch_second(id), 0);
        auto second = rec.wait_for("second");
        ASSERT_TRUE(second);
        // The arguments include argv[0], the helper's own path.
        EXPECT_EQ((*second)["args"], json({ZEFO_DESKTOP_INSTANCE_HELPER, id, "--hidden"}));
        EXPECT_EQ((*second)["cwd"], "/tmp");
    });
    EXPECT_EQ(code, 0);
}

TEST(DesktopApp, SecondInstanceHandsOverItsArgumentsOverDbus) { second_instance_case("com.zefo.DesktopTestSingle"); }

TEST(DesktopApp, SecondInstanceFallsBackToLockAndSocketWithoutABus) {
    // Points the session bus at a path that does not exist, so the single-instance handover cannot
    // use D-Bus. setenv overwrites the value, and it stays set for the rest of this process.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    second_instance_case("com.zefo.DesktopTestNoBus");
}

}  // namespace
}  // namespace zefo::desktop
