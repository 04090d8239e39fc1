// The WhatsApp window under Xvfb against a local HTTPS site that plays
// WhatsApp Web: a strict content policy, the bridge script and the relay,
// notifications on a notification service of the test's D-Bus session,
// links and downloads through a recording default handler, the unread
// count, the access rules for other origins, and a killed page process.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "app/run.hpp"
#include "app/whatsapp_steps.hpp"
#include "config/access.hpp"
#include "desktop/desktop.hpp"
#include "desktop/test_support.hpp"
#include "desktop/test_support_gui.hpp"
#include "testing/app_driven.hpp"
#include "testing/eventually.hpp"
#include "testing/http_server.hpp"
#include "testing/page.hpp"
#include "testing/test_ca.hpp"
#include "whatsapp/settings.hpp"
#include "whatsapp/window.hpp"

namespace zefo::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zefo::testing::Connection;
using zefo::testing::eventually;
using zefo::testing::HttpServer;
using zefo::testing::Page;
using namespace std::chrono_literals;

// Reads the whole file as raw bytes. A file that cannot be opened yields nothing to read, so the
// result is an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Returns one entry per line with the newline dropped. The recorder writes one argument per line,
// so the size counts handler launches; a missing log gives an empty list.
std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// What the site answers to one request.
struct SiteReply {
    int status = 200;
    // Header name and value pairs, sent in this order exactly as written.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// A loopback site over TLS with the test CA's certificate: one request per
// connection, answered by `route` from the request's target.
std::unique_ptr<HttpServer> serve_site(const zefo::testing::TestCa& ca, const std::string& address,
                                       std::function<SiteReply(const std::string&)> route) {
    // Each request arrives on its own connection, so every fetch the engine makes becomes its own
    // call to route.
    return std::make_unique<HttpServer>(
        [route = std::move(route)](const zefo::testing::Request& r, Connection& c) {
            const SiteReply reply = route(r.target);
            std::string headers;
            // Headers are joined into raw lines that each end in CRLF. The reason phrase is
            // derived from the status code.
            for (const auto& [k, v] : reply.headers) headers += k + ": " + v + "\r\n";
            c.respond(reply.status, zefo::testing::reason_phrase(reply.status), reply.body, headers);
        },
        zefo::testing::ServerOptions().at(address).with_tls(ca.server()).one_request_per_connection());
}

// OTHER is replaced on every request by the second server's origin, so only that origin may be
// framed. connect-src 'self' keeps page scripts from fetching the ipc: scheme.
const char* kStrictPolicy = "default-src 'self'; connect-src 'self'; frame-src OTHER";

// Each element serves one test. tab and form open new browsing contexts, same is an in-page
// anchor, file asks to download under a name that climbs two folders, and nl leads to the hostile
// attachment name.
const char* kSitePage = R"(<!doctype html><html><head><title>WhatsApp</title>
<script src="/app.js"></script></head><body>
<a id="tab" target="_blank" href="https://example.com/tab?x=1">tab</a>
<a id="same" href="#same">same</a>
<a id="file" download="../../report.pdf" href="/report.pdf">file</a>
<a id="nl" href="/evil">nl</a>
<form id="form" target="_blank" action="https://example.com/form"></form>
</body></html>)";

// The page's own script: keeps what a cross-origin frame reports.
const char* kSiteScript = R"(
window.addEventListener('message', function (e) { window.__frame = e.data; });
)";

// A frame or a page of another origin calling the plugin directly.
const char* kOtherPage = R"(<!doctype html><html><head><title>other</title></head><body><script>
var z = window.__ZEFO__;
function report(key, value) { window.__other = window.__other || {}; window.__other[key] = value;
  if (window.parent !== window) window.parent.postMessage(window.__other, '*'); }
z.invoke('plugin:whatsapp|notify', {title: 'from elsewhere', body: 'x'}).then(
  function () { report('notify', 'resolved'); }, function (e) { report('notify', e); });
z.invoke('whatsapp_open').then(
  function () { report('open', 'resolved'); }, function (e) { report('open', e); });
report('native', typeof Notification === 'function' && Notification.name);
</script></body></html>)";

// Served as the main window's index page. It subscribes to the unread event and reports both the
// subscription and every payload through the record command, so a test can wait for the listener
// before changing the title.
const char* kMainPage = R"(<!doctype html><html><body><script>
window.__ZEFO__.event.listen('whatsapp-unread', function (e) {
  window.__ZEFO__.invoke('record', {unread: e.payload});
}).then(function () { window.__ZEFO__.invoke('record', {listening: true}); });
</script></body></html>)";

// Each test gets a fresh temporary root with home, config, data and download folders, two TLS
// sites on separate loopback addresses, and a fake notification service. run then starts the app
// wired for WhatsApp against them.
class WhatsappWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing X characters in place, so the buffer must be a writable
        // array; each test gets a folder of its own.
        char tmpl[] = "/tmp/zefo-wa-gui-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        // home_ is only named here. It is created later, by the app or by tests that seed
        // whatsapp.json into it.
        home_ = root_ / "home";
        downloads_ = root_ / "Downloads";
        fs::create_directories(downloads_);
        fs::create_directories(root_ / "config");
        fs::create_directories(root_ / "data" / "applications");
        ::setenv("ZEFO_HOME", home_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        // The engine keeps its data outside this test's folders (its helper
        // processes wrote into them after the test had removed them): in the
        // data home the run was given (tests/run-gui gives each its own),
        // else in the usual one, named outright.
        const char* data_home = std::getenv("XDG_DATA_HOME");
        const char* user_home = std::getenv("HOME");
        // The data home is set only when none was given and HOME is known; otherwise the inherited
        // value stands.
        if ((!data_home || !*data_home) && user_home)
            ::setenv("XDG_DATA_HOME", (std::string(user_home) + "/.local/share").c_str(), 1);
        // The recorder's desktop entry in front of the data folders the run
        // was given.
        static const std::string given_dirs = [] {
            // Read once per process, because the variable is static, and before any test has
            // prepended its root. Later tests therefore don't stack earlier roots onto the path.
            // An unset or empty value falls back to the usual system folders.
            const char* dirs = std::getenv("XDG_DATA_DIRS");
            return std::string(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
        }();
        ::setenv("XDG_DATA_DIRS", (root_.string() + "/data:" + given_dirs).c_str(), 1);
        // Points the user's download folder at downloads_, so saved files land where the download
        // test reads them.
        std::ofstream(root_ / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads_.string() << "\"\n";

        // The default handler of the test records each address it gets; its
        // desktop entry lives in a data folder of the search path.
        const fs::path recorder = root_ / "record";
        // A shell script that appends its first argument as one line to opened.log. With the %u
        // field code below, each launch receives a single address or file.
        std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (root_ / "opened.log").string() << "'\n";
        // owner_all gives the owner read, write and execute, which is enough for the launcher to
        // run the script.
        fs::permissions(recorder, fs::perms::owner_all);
        // The entry claims every scheme and file type the tests open, so the lookup can resolve
        // them to the recorder.
        std::ofstream(root_ / "data" / "applications" / "zefo-record.desktop")
            << "[Desktop Entry]\nType=Application\nName=Record\nExec=" << recorder.string() << " %u\n"
            << "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;application/pdf;"
               "text/plain;application/octet-stream;\n";
        // Makes the recorder the default for those types, so no real browser or viewer is started
        // by any test.
        std::ofstream(root_ / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=zefo-record.desktop\n"
            << "x-scheme-handler/https=zefo-record.desktop\nx-scheme-handler/mailto=zefo-record.desktop\n"
            << "application/pdf=zefo-record.desktop\ntext/plain=zefo-record.desktop\n"
            << "application/octet-stream=zefo-record.desktop\n";

        // The other origin answers every path with the same page. Both the framed /frame and the
        // redirect target / therefore run its script.
        other_ = serve_site(ca_, "127.0.0.2", [](const std::string&) {
            return SiteReply{200, {{"Content-Type", "text/html; charset=utf-8"}}, kOtherPage};
        });
        // Started after other_, because route reads other_'s origin for the frame policy and the
        // redirect.
        site_ = serve_site(ca_, "127.0.0.1", [this](const std::string& path) { return route(path); });
    }

    void TearDown() override {
        // site_ stops first because its replies read other_; the folder is removed only after both
        // servers are down.
        site_.reset();
        other_.reset();
        fs::remove_all(root_);
    }

    // Maps a request target to its reply. Every HTML reply from this site carries the strict
    // policy with the other origin filled in.
    SiteReply route(const std::string& path) {
        std::string policy = kStrictPolicy;
        // Replaces the five characters of OTHER. kStrictPolicy must keep this placeholder, or find
        // returns npos and replace throws.
        policy.replace(policy.find("OTHER"), 5, other_->origin());
        const std::vector<std::pair<std::string, std::string>> html{{"Content-Type", "text/html; charset=utf-8"},
                                                                    {"Content-Security-Policy", policy}};
        if (path == "/") return {200, html, kSitePage};
        // /docs carries a looser policy that also allows blob: and data: connections. The download
        // test opens a page-made blob document from here.
        if (path == "/docs") {
            // WhatsApp Web lets its scripts read blob: and data: documents.
            return {200,
                    {{"Content-Type", "text/html; charset=utf-8"},
                     {"Content-Security-Policy", "default-src 'self'; connect-src 'self' blob: data:"}},
                    "<!doctype html><title>docs</title><body></body>"};
        }
        if (path == "/app.js") return {200, {{"Content-Type", "text/javascript"}}, kSiteScript};
        // A fetch listener that does nothing is enough for the worker to register, become ready
        // and call showNotification.
        if (path == "/sw.js") return {200, {{"Content-Type", "text/javascript"}}, "self.addEventListener('fetch', function () {});"};
        if (path == "/report.pdf") return {200, {{"Content-Type", "application/pdf"}}, "%PDF-1.4\n% zefo test\n"};
        if (path == "/evil")  // a hostile name: up two folders, with a line break
            return {200,
                    {{"Content-Type", "application/pdf"},
                     {"Content-Disposition", "attachment; filename*=UTF-8''..%2F..%2Fa%0Ab.pdf"}},
                    "%PDF-1.4\n% zefo test\n"};
        // Redirects to the other origin. Used to check that a page reached by navigation away from
        // the site is refused.
        if (path == "/away") return {302, {{"Location", other_->origin() + "/"}}, ""};
        // Any other target is a plain 404.
        return {404, {}, "not found"};
    }

    // Runs the app with the WhatsApp wiring; `drive` runs on its own thread
    // once the loop is ready, then the app exits.
    void run(const std::function<void(const desktop::AppHandle&)>& drive) {
        // The main window plus, once shown, the whatsapp window. Several tests rely on that count
        // being two.
        desktop::App app(desktop::AppConfig{"com.zefo.WhatsappGuiTest", "zefo"});
        // Copies the product's WhatsApp context and points it at the local site. ctx_ keeps the
        // copy for show_whatsapp_window calls made from the tests.
        auto product = product_whatsapp_context();
        auto ctx = std::make_shared<whatsapp::WhatsappContext>(*product);
        ctx->web_url = site_->origin() + "/";
        ctx_ = ctx;

        SubsystemSteps steps;
        // add_whatsapp fills steps with the plugin handler, the command adders and the reopen
        // hook. Those are the only parts wired below.
        add_whatsapp(steps, ctx);
        app.plugin(desktop::Plugin{"whatsapp", steps.whatsapp.plugin_handler, nullptr});

        auto caps = config::capabilities();
        // Only the whatsapp capability's remote URLs are narrowed, to the local site. Pages from
        // the other origin and the main window get the refusals the tests compare.
        for (auto& cap : caps)
            if (cap.identifier == "whatsapp") cap.remote_urls = {site_->origin() + "/*"};
        auto authority = std::make_shared<config::AccessAuthority>(config::permission_manifests(),
                                                                   config::resolve_access(config::permission_manifests(), caps));
        // Every command call is checked by the authority with its window, webview and origin. A
        // refusal's text is the ACL message the pages receive.
        app.access_check([authority](const desktop::AccessRequest& r) -> Expected<void> {
            return authority->check(r.command, r.window_label, r.webview_label,
                                    config::CallOrigin{r.origin.local, r.origin.url});
        });

        // The table gets the WhatsApp commands plus record. record is a test-only command that
        // stores its arguments under mu_ for the driver thread to read.
        auto table = std::make_shared<CommandTable>(app.handle());
        for (auto& add : steps.add_commands) add(*table);
        table->add_sync("record", [this](const desktop::AppHandle&, const desktop::Invoke& call) -> Answer {
            std::lock_guard lk(mu_);
            records_.push_back(call.args());
            return json(nullptr);
        });
        app.on_command([table](const desktop::Invoke& call) { return table->dispatch(call); });
        // The app's own scheme serves only /index.html, as the page that listens for unread
        // counts. Every other path is a 404.
        app.protocol([](const desktop::ProtocolRequest& req) {
            if (req.path != "/index.html") return desktop::ProtocolResponse{404, {}, ""};
            return desktop::ProtocolResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, kMainPage};
        });
        desktop::WindowConfig main;
        main.label = "main";
        main.content = desktop::AppPage{"index.html"};
        main.title = "Zefo";
        app.window(std::move(main));

        const std::string pem = ca_.server().chain_pem;
        // run_driven gives the app's exit code, expected to be 0. The setup callback starts the
        // notification service and trusts the test CA for both loopback hosts before reopen_window
        // can load the site.
        EXPECT_EQ(zefo::testing::run_driven(app, drive, [&, pem](const desktop::AppHandle& handle) -> Expected<void> {
                      notification_service_.start();
                      desktop::testing::trust_certificate_for_host(pem, "127.0.0.1");
                      desktop::testing::trust_certificate_for_host(pem, "127.0.0.2");
                      // reopen_window is called only when add_whatsapp set it. It restores a
                      // window the settings left open.
                      if (steps.whatsapp.reopen_window) steps.whatsapp.reopen_window(handle);
                      return {};
                  }),
                  0);
    }

    // Shows the window and waits until the site's page has run its script.
    desktop::Window open_site(const desktop::AppHandle& app) {
        // Starts as a failure, so a show that never ran on the main thread is reported as one.
        Expected<void> shown = fail("not run");
        (void)app.run_on_main_wait([&] { shown = whatsapp::show_whatsapp_window(app, ctx_); });
        EXPECT_TRUE(shown);
        auto window = app.window("whatsapp");
        EXPECT_TRUE(window);
        // Waits on origin and readyState together, because the window exists before the site's
        // document has finished loading.
        const std::string loaded = "location.origin === '" + site_->origin() + "' && document.readyState === 'complete'";
        EXPECT_TRUE(eventually([&] { return Page(*window).gives(loaded, true); }, "the site's page to load"));
        return *window;
    }

    static void js(const desktop::Window& window, const std::string& script) { Page(window).run(script); }
    static bool gives(const desktop::Window& window, const std::string& script, const json& want) {
        return Page(window).gives(script, want);
    }

    // Runs `expr` (a value or a promise) in the page and waits for its outcome
    // as {"v": value} or {"e": error}.
    static Expected<json> await_js(const desktop::Window& window, const std::string& expr) {
        // The expression is awaited inside the script, so a rejection comes back as {e} instead of
        // failing the call. undefined is mapped to null, so a void result reads {v: null}.
        return Page(window).run_script("try { const v = await (" + expr + "); return {v: v === undefined ? null : v}; }"
                                       " catch (e) { return {e: typeof e === 'string' ? e : String(e)}; }");
    }
    // The rejection text of `expr`, "" when it resolved or gave no outcome.
    static std::string rejection(const desktop::Window& window, const std::string& expr) {
        const Expected<json> out = await_js(window, expr);
        // Also empty when the script itself failed or the error value was not a string. Callers
        // usually compare only a prefix with rfind(..., 0).
        return out && out->contains("e") && (*out)["e"].is_string() ? (*out)["e"].get<std::string>() : "";
    }

    std::vector<json> notifications() {
        std::vector<json> out;
        // Keeps only title and body, renamed summary and body, in the order the fake service
        // received them.
        for (auto& [title, body] : notification_service_.shown()) out.push_back({{"summary", title}, {"body", body}});
        return out;
    }
    std::vector<std::string> opened() { return lines_of(root_ / "opened.log"); }
    std::vector<json> records() {
        std::lock_guard lk(mu_);
        // Returns a copy taken under the lock, because the record command writes records_ while
        // the driver thread reads it.
        return records_;
    }

    fs::path root_, home_, downloads_;
    desktop::testing::FakeNotificationService notification_service_;
    zefo::testing::TestCa ca_;
    std::unique_ptr<HttpServer> site_, other_;
    whatsapp::SharedContext ctx_;
    // Guards records_, which the record command writes and test code reads from another thread.
    std::mutex mu_;
    std::vector<json> records_;
};

// Notifications from the page's Notification API, from a service worker and from direct plugin
// calls all reach the fake desktop service with the app's formatting. Turning alerts off silences
// them.
TEST_F(WhatsappWindow, PageNotificationsReachTheDesktopThroughTheRelay) {
    run([&](const desktop::AppHandle& app) {
        auto window = open_site(app);
        // The page's policy keeps its own scripts away from the ipc: scheme.
        auto direct = await_js(window, "fetch('ipc://localhost/plugin%3Awhatsapp%7Cnotify', {method: 'POST', body: '{}'})"
                                       ".then(function () { return 'reached'; })");
        // The connect-src refusal surfaces in the engine as this TypeError, so the direct request
        // never reaches the plugin.
        EXPECT_EQ(direct, json({{"e", "TypeError: Load failed"}}));

        // The page sees permission as granted on every route it can ask, so it never prompts. The
        // padded title checks trimming.
        EXPECT_EQ(await_js(window, "new Notification('  Maria  ', {body: 'oi'}) && Notification.permission"),
                  json({{"v", "granted"}}));
        EXPECT_EQ(await_js(window, "Notification.requestPermission()"), json({{"v", "granted"}}));
        EXPECT_EQ(await_js(window, "navigator.permissions.query({name: 'notifications'}).then(s => s.state)"),
                  json({{"v", "granted"}}));
        ASSERT_TRUE(eventually([&] { return notifications().size() >= 1; }, "the first notification"));
        // An empty title and an empty body are still delivered.
        EXPECT_TRUE(await_js(window, "new Notification('', {body: ''})"));
        ASSERT_TRUE(eventually([&] { return notifications().size() >= 2; }, "the second notification"));
        // A 1 MiB title and a 301-character body check truncation: the title is cut to 80
        // characters and the body to 300, each followed by the truncation mark.
        EXPECT_TRUE(await_js(window, "new Notification('x'.repeat(1 << 20), {body: 'b'.repeat(301)})"));
        // The page's calls do not wait for each other: a large one may be
        // overtaken. Let these arrive before the next.
        ASSERT_TRUE(eventually([&] { return notifications().size() >= 3; }, "the third notification"));
        // A service worker's registration shows through the same channel.
        auto sw = await_js(window, "navigator.serviceWorker.register('/sw.js').then(function () {"
                                   " return navigator.serviceWorker.ready; }).then(function (r) {"
                                   " return r.showNotification('SW', {body: 'from the worker'}); })");
        // The worker's showNotification resolves with undefined, which await_js reports as null.
        EXPECT_EQ(sw, json({{"v", nullptr}}));

        ASSERT_TRUE(eventually([&] { return notifications().size() >= 4; }, "the service worker's notification"));
        auto shown = notifications();
        // Exactly four arrived: none was dropped or doubled.
        ASSERT_EQ(shown.size(), 4u);
        // Titles are trimmed and get a separator and the WhatsApp name appended. An empty title
        // leaves the name alone, and an empty body stays empty.
        EXPECT_EQ(shown[0]["summary"], "Maria \xC2\xB7 WhatsApp");
        EXPECT_EQ(shown[0]["body"], "oi");
        EXPECT_EQ(shown[1]["summary"], "WhatsApp");
        EXPECT_EQ(shown[1]["body"], "");
        EXPECT_EQ(shown[2]["summary"], std::string(80, 'x') + "\xE2\x80\xA6 \xC2\xB7 WhatsApp");
        EXPECT_EQ(shown[2]["body"], std::string(300, 'b') + "\xE2\x80\xA6");
        EXPECT_EQ(shown[3]["summary"], "SW \xC2\xB7 WhatsApp");

        // Arguments are checked before anything runs.
        EXPECT_EQ(await_js(window, "__ZEFO__.invoke('plugin:whatsapp|notify', {title: 'only'})"),
                  json({{"e", "invalid args `body` for command `notify`: command notify missing required key body"}}));
        // A wrongly typed title fails at argument parsing. Only the prefix is compared, as the
        // rest of the parser's message is not fixed here.
        EXPECT_EQ(rejection(window, "__ZEFO__.invoke('plugin:whatsapp|notify', {title: 1, body: ''})")
                      .rfind("invalid args `title` for command `notify`: ", 0),
                  0u);

        // Alerts off: nothing more is shown, the call still resolves.
        ASSERT_TRUE(whatsapp::set_whatsapp_alerts(home_, false));
        // With alerts off, the call still resolves with null. The sleep gives a notification time
        // to arrive if one were sent before the count is checked.
        EXPECT_EQ(await_js(window, "__ZEFO__.invoke('plugin:whatsapp|notify', {title: 't', body: 'b'})"),
                  json({{"v", nullptr}}));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(notifications().size(), 4u);
    });
}

// Checks refusals by the access authority in three cases: a cross-origin frame, the WhatsApp page
// calling app commands, and a page reached by redirect.
TEST_F(WhatsappWindow, OtherOriginsAreRefusedByTheAccessCheck) {
    run([&](const desktop::AppHandle& app) {
        auto window = open_site(app);
        // A cross-origin frame inside the WhatsApp page.
        js(window, "var f = document.createElement('iframe'); f.src = '" + other_->origin() +
                       "/frame'; document.body.appendChild(f); 0");
        json frame;
        // The frame reports through postMessage to kSiteScript's listener. Its JSON is read back
        // as text and parsed without exceptions, so an unfinished report just retries.
        ASSERT_TRUE(eventually([&] {
            const Expected<json> text = Page(window).eval("JSON.stringify(window.__frame || null)");
            frame = text && text->is_string() ? json::parse(text->get<std::string>(), nullptr, false) : json();
            return frame.is_object() && frame.contains("notify") && frame.contains("open");
        }, "the frame's report"));
        // The frame's own origin has no capability, so both the plugin and the app command are
        // refused.
        EXPECT_EQ(frame["notify"], "Command plugin:whatsapp|notify not allowed by ACL");
        EXPECT_EQ(frame["open"], "Command whatsapp_open not allowed by ACL");

        // The WhatsApp page itself may not call the app's commands either.
        EXPECT_EQ(await_js(window, "__ZEFO__.invoke('whatsapp_open')"),
                  json({{"e", "Command whatsapp_open not allowed by ACL"}}));
        // The site's capability does not admit the shell plugin either.
        EXPECT_EQ(await_js(window, "__ZEFO__.invoke('plugin:shell|open', {path: 'https://example.com'})"),
                  json({{"e", "Command plugin:shell|open not allowed by ACL"}}));

        // Redirected to another origin: the bridge script stays away and
        // the plugin is refused.
        js(window, "location.href = '/away'; 0");
        json other;
        // window.__other is written by kOtherPage's own script once the redirect has loaded it.
        ASSERT_TRUE(eventually([&] {
            other = Page(window).eval("window.__other || null").value_or(json());
            return other.is_object() && other.contains("notify") && other.contains("open");
        }, "the other origin's report"));
        EXPECT_EQ(other["notify"], "Command plugin:whatsapp|notify not allowed by ACL");
        EXPECT_EQ(other["native"], "Notification");
        // Neither refused call may reach the desktop. The pause gives a late notification time to
        // show up before the check.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(notifications().empty());
    });
}

// Links that open new contexts go to the default handler, while a same-window anchor stays in the
// page. Refused or overlong addresses resolve quietly and open nothing.
TEST_F(WhatsappWindow, LinksOpenOutsideAndHostileAddressesOpenNothing) {
    run([&](const desktop::AppHandle& app) {
        auto window = open_site(app);
        js(window, "document.getElementById('tab').click(); 0");
        js(window, "window.open('https://example.com/open') && 0");
        // A blank window navigated by a meta refresh still reaches the handler, with its final
        // address and the HTML entity decoded.
        js(window, "var w = window.open(''); w.document.write('<meta http-equiv=\"refresh\" "
                   "content=\"0;url=https://example.com/meta?a=1&amp;b=2\">'); 0");
        js(window, "window.open('mailto:someone@example.com') && 0");
        js(window, "document.getElementById('form').submit(); 0");
        // Refused schemes and non-URLs resolve with null just like accepted links, but none may
        // appear in the log.
        for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "zefo://localhost/index.html",
                                "myapp://x", "not a url"})
            EXPECT_EQ(await_js(window, std::string("__ZEFO__.invoke('plugin:whatsapp|open_link', {url: '") + bad + "'})"),
                      json({{"v", nullptr}}))
                << bad;
        // An overlong address resolves too and must not be opened, since it is absent from the
        // expected list.
        EXPECT_EQ(await_js(window, "__ZEFO__.invoke('plugin:whatsapp|open_link', {url: 'https://example.com/' + "
                                   "'a'.repeat(65536)})"),
                  json({{"v", nullptr}}));
        js(window, "window.open('file:///etc/passwd') && 0");
        // A same-window link is left to the page.
        js(window, "document.getElementById('same').click(); 0");

        // The empty form submits to its action with a bare question mark appended.
        std::vector<std::string> expected = {"https://example.com/tab?x=1", "https://example.com/open",
                                             "https://example.com/meta?a=1&b=2", "mailto:someone@example.com",
                                             "https://example.com/form?"};
        ASSERT_TRUE(eventually([&] { return opened().size() >= expected.size(); }, "every link at the default handler"));
        // After the expected count arrives, the pause lets any extra launch land before the
        // comparison.
        std::this_thread::sleep_for(500ms);
        auto got = opened();
        // Both lists are sorted because handler launches need not finish in call order.
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
        EXPECT_EQ(Page(window).eval("location.hash"), json("#same"));
        // Only main and whatsapp: no new-window request created a window.
        EXPECT_EQ(app.windows().size(), 2u);  // main and whatsapp: no new window
    });
}

// A page that floods the shell with links starts a bounded number of
// handlers; every other call is answered with the reason at once.
TEST_F(WhatsappWindow, AFloodOfLinksIsBounded) {
    run([&](const desktop::AppHandle& app) {
        auto window = open_site(app);
        // Fires 300 calls at once. The script returns how many resolved, the distinct rejection
        // texts and the elapsed seconds.
        ZEFO_ASSERT_VALUE(const json got, await_js(window,
            "(async function () { const t0 = performance.now();"
            " const all = await Promise.allSettled(Array.from({length: 300}, (_, i) =>"
            "   __ZEFO__.invoke('plugin:whatsapp|open_link', {url: 'https://example.com/flood/' + i})));"
            " const errors = [...new Set(all.filter(r => r.status === 'rejected').map(r => String(r.reason)))];"
            " return {queued: all.filter(r => r.status === 'fulfilled').length, errors: errors,"
            "         seconds: (performance.now() - t0) / 1000}; })()"));
        ASSERT_TRUE(got.contains("v")) << got.dump();
        const int queued = got["v"]["queued"].get<int>();
        const double seconds = got["v"]["seconds"].get<double>();
        EXPECT_GE(queued, 1);
        // The bound allows 8 links at once plus 4 per second of runtime, with one second of slack.
        // For example, 0.5 s allows at most 8 + int(4 * 1.5) = 14.
        EXPECT_LE(queued, 8 + int(4 * (seconds + 1))) << "in " << seconds << " s";
        // Every refused call carries this one reason.
        EXPECT_EQ(got["v"]["errors"], json({"the link was not opened: too many links were opened at once"}));
        // Every queued link, and no other, reaches the handler.
        ASSERT_TRUE(eventually([&] { return int(opened().size()) >= queued; }, "every queued link at the handler"));
        std::this_thread::sleep_for(500ms);
        // After a pause for stragglers, the handler count equals the resolved count exactly.
        EXPECT_EQ(int(opened().size()), queued);
    });
}

TEST_F(WhatsappWindow, DownloadsGetSafeFreeNamesAndOpen) {
    // A file already named report.pdf exists, so the first download must take the next free name
    // and leave this one untouched.
    std::ofstream(downloads_ / "report.pdf") << "mine";
    run([&](const desktop::AppHandle& app) {
        auto window = open_site(app);
        // The download attribute asks for a name two folders up. Only its base name is kept, and
        // it collides with the existing file.
        js(window, "document.getElementById('file').click(); 0");
        ASSERT_TRUE(eventually([&] { return opened().size() >= 1; }, "the first download opened"));
        // The hostile Content-Disposition name decodes to two parent-folder steps and a line
        // break. The folder parts are dropped and the break becomes an underscore, giving a_b.pdf.
        js(window, "document.getElementById('nl').click(); 0");
        ASSERT_TRUE(eventually([&] { return opened().size() >= 2; }, "the second download opened"));
        // A document that lives only in the page.
        js(window, "location.href = '/docs'; 0");
        ASSERT_TRUE(eventually([&] { return gives(window, "document.title", "docs"); }, "the page's own document"));
        // A blob made by the page has no file name. It gets a fixed document name with the .pdf
        // extension from its type.
        js(window, "window.open(URL.createObjectURL(new Blob(['%PDF-1.4 blob'], {type: 'application/pdf'}))) && 0");
        ASSERT_TRUE(eventually([&] { return opened().size() >= 3; }, "the blob document opened"));
    });
    // The existing file keeps its content, and each download lands under its own name in
    // downloads_.
    EXPECT_EQ(read_text(downloads_ / "report.pdf"), "mine");
    EXPECT_EQ(read_text(downloads_ / "report (1).pdf"), "%PDF-1.4\n% zefo test\n");
    EXPECT_EQ(read_text(downloads_ / "a_b.pdf"), "%PDF-1.4\n% zefo test\n");
    EXPECT_EQ(read_text(downloads_ / "Documento do WhatsApp.pdf"), "%PDF-1.4 blob");
    auto got = opened();
    // Each download was opened exactly once, in the order the clicks were made.
    ASSERT_EQ(got.size(), 3u);
    // The handler gets the file as one argument (GIO hands local files to
    // it as paths).
    EXPECT_EQ(got[0], (downloads_ / "report (1).pdf").string());
    EXPECT_EQ(got[1], (downloads_ / "a_b.pdf").string());
    EXPECT_EQ(got[2], (downloads_ / "Documento do WhatsApp.pdf").string());
    EXPECT_FALSE(fs::exists(root_ / ".bashrc"));
}

TEST_F(WhatsappWindow, TitleCountsCloseMinimisesAndOpenIsStored) {
    run([&](const desktop::AppHandle& app) {
        // Waits for the main page's listener first; otherwise unread events from the title changes
        // could be sent before anyone hears them.
        ASSERT_TRUE(eventually([&] {
            for (auto& r : records()) if (r.contains("listening")) return true;
            return false;
        }, "the main page's listener"));
        auto window = open_site(app);
        // Showing the window stores open: true in the settings file.
        EXPECT_EQ(whatsapp::load_whatsapp_settings(home_), json({{"open", true}}));
        // The window title is the page title followed by a separator and the app name.
        EXPECT_EQ(window.title().value_or(""), "WhatsApp \xC2\xB7 Zefo");
        // A leading count in parentheses becomes the unread count sent to the main page, and the
        // title follows the page.
        js(window, "document.title = '(3) WhatsApp'; 0");
        EXPECT_TRUE(eventually([&] { return window.title().value_or("") == "(3) WhatsApp \xC2\xB7 Zefo"; }, "the unread count in the title"));
        js(window, "document.title = 'WhatsApp'; 0");
        EXPECT_TRUE(eventually([&] { return window.title().value_or("") == "WhatsApp \xC2\xB7 Zefo"; }, "the plain title"));
        std::vector<std::uint32_t> counts;
        // Collects every reported count. Done once at least two have arrived and the last one is
        // 0, matching the plain title.
        EXPECT_TRUE(eventually([&] {
            counts.clear();
            for (auto& r : records()) if (r.contains("unread")) counts.push_back(r["unread"]);
            return counts.size() >= 2 && counts.back() == 0;
        }, "the unread counts in the main page"));
        // 3 must be among the counts; other reports may come in between.
        EXPECT_NE(std::find(counts.begin(), counts.end(), 3u), counts.end());
        // The WhatsApp page itself hears nothing of it.
        EXPECT_EQ(rejection(window, "__ZEFO__.event.listen('whatsapp-unread', function () {})"),
                  "Command plugin:event|listen not allowed by ACL");

        // A close request minimises; a second show finds the same window.
        (void)app.run_on_main_wait([] { desktop::testing::close_windows_titled("WhatsApp \xC2\xB7 Zefo"); });
        // A close request by title must not destroy the window. The pause lets the app react
        // before the check.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(window.exists());
        (void)app.run_on_main_wait([&] { EXPECT_TRUE(whatsapp::show_whatsapp_window(app, ctx_)); });
        // Showing again reuses the hidden window: there are still two windows, and the handle is
        // the same.
        EXPECT_EQ(app.windows().size(), 2u);
        EXPECT_TRUE(app.window("whatsapp") == window);
    });
}

// Offline at the first show, the page's load fails; showing the window again
// loads the address again. A window whose page loaded is not reloaded.
TEST_F(WhatsappWindow, ShowingAgainRetriesAFailedLoad) {
    run([&](const desktop::AppHandle& app) {
        // ctx_ holds the context as const. The cast lets the test switch web_url on the main
        // thread between shows.
        auto context = std::const_pointer_cast<whatsapp::WhatsappContext>(ctx_);
        const std::string online = context->web_url;
        (void)app.run_on_main_wait([&] {
            // The site's port on an address where nothing listens.
            context->web_url = "https://127.0.0.3:" + std::to_string(site_->port()) + "/";
            EXPECT_TRUE(whatsapp::show_whatsapp_window(app, ctx_));
        });
        auto window = app.window("whatsapp");
        ASSERT_TRUE(window);
        // The same port on an address where nothing listens makes the first load fail.
        EXPECT_TRUE(eventually([&] { return window->load_failed().value_or(false); }, "the offline load to fail"));

        (void)app.run_on_main_wait([&] { context->web_url = online; });
        // Showing again with the working address reloads the same window instead of making a new
        // one.
        EXPECT_EQ(open_site(app), *window);
        EXPECT_FALSE(window->load_failed().value_or(true));

        // Baseline of root requests. A further show of a window whose page loaded must add none.
        const int hits = site_->hits("/");
        (void)app.run_on_main_wait([&] { EXPECT_TRUE(whatsapp::show_whatsapp_window(app, ctx_)); });
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(site_->hits("/"), hits);
    });
}

// A stored open: true restores the window at start, not visible, and it still loads the site.
TEST_F(WhatsappWindow, ReopensMinimisedWhenLeftOpen) {
    fs::create_directories(home_);
    std::ofstream(home_ / "whatsapp.json") << "{\"open\":true}";
    run([&](const desktop::AppHandle& app) {
        auto window = app.window("whatsapp");
        ASSERT_TRUE(window);
        // value_or(true) makes an unanswered query fail the check.
        EXPECT_FALSE(window->is_visible().value_or(true));
        EXPECT_TRUE(eventually([&] { return site_->hits("/") >= 1; }, "the reopened window's first load"));
    });
}

// Alerts off outweighs open: true, so no window is restored at start.
TEST_F(WhatsappWindow, NotReopenedWhenAlertsAreOff) {
    fs::create_directories(home_);
    std::ofstream(home_ / "whatsapp.json") << "{\"alerts\":false,\"open\":true}";
    run([&](const desktop::AppHandle& app) { EXPECT_FALSE(app.window("whatsapp")); });
}

// Loads are counted by /app.js requests, since the document itself may come from cache.
TEST_F(WhatsappWindow, AKilledPageReloadsOnceWithoutALoop) {
    run([&](const desktop::AppHandle& app) {
        auto window = open_site(app);
        // The engine may answer the document from its cache on a reload;
        // the page's script shows each load.
        ASSERT_EQ(site_->hits("/app.js"), 1);
        // Sends SIGKILL to each process desktop::testing::web_processes reports.
        auto kill_page = [] {
            for (pid_t pid : desktop::testing::web_processes()) ::kill(pid, SIGKILL);
        };
        kill_page();
        // Reloaded after about a second.
        ASSERT_TRUE(eventually([&] { return site_->hits("/app.js") == 2; }, "the reload after the kill"));
        ASSERT_TRUE(eventually([&] { return gives(window, "document.readyState", "complete"); }, "the reloaded page"));
        // Dying again at once: the next reload waits a minute, and more
        // exits meanwhile add none.
        for (int i = 0; i < 5; ++i) {
            // Five more kills, 200 ms apart, right after a reload. In the following 3 s no further
            // load may happen.
            kill_page();
            std::this_thread::sleep_for(200ms);
        }
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(site_->hits("/app.js"), 2);
    });
}

}  // namespace
}  // namespace zefo::app

namespace zefo::app {
namespace {

// The main page's commands report and set the alerts flag, open or reuse the WhatsApp window, and
// store both in whatsapp.json. The plugin stays refused to the main window.
TEST_F(WhatsappWindow, TheInterfaceOpensTheWindowAndSetsAlerts) {
    run([&](const desktop::AppHandle& app) {
        auto main = app.window("main");
        ASSERT_TRUE(main);
        // Waits until the bridge object exists in the main page before invoking anything.
        ASSERT_TRUE(eventually([&] { return gives(*main, "typeof __ZEFO__", "object"); }, "the main page's bridge"));
        // Without arguments, the command reports the current value, true by default, and writes no
        // file.
        EXPECT_EQ(await_js(*main, "__ZEFO__.invoke('whatsapp_alerts')"), json({{"v", true}}));
        EXPECT_FALSE(fs::exists(home_ / "whatsapp.json"));
        // Setting false writes a file holding only the alerts key.
        EXPECT_EQ(await_js(*main, "__ZEFO__.invoke('whatsapp_alerts', {enabled: false})"), json({{"v", false}}));
        EXPECT_EQ(read_text(home_ / "whatsapp.json"), "{\"alerts\":false}");
        // null counts as no value, so the stored false is returned unchanged.
        EXPECT_EQ(await_js(*main, "__ZEFO__.invoke('whatsapp_alerts', {enabled: null})"), json({{"v", false}}));
        // A string is rejected during argument parsing; only the prefix is compared.
        EXPECT_EQ(rejection(*main, "__ZEFO__.invoke('whatsapp_alerts', {enabled: 'yes'})")
                      .rfind("invalid args `enabled` for command `whatsapp_alerts`: ", 0),
                  0u);

        EXPECT_FALSE(app.window("whatsapp"));
        // whatsapp_open creates and shows the window, then adds open: true next to the existing
        // alerts key.
        EXPECT_EQ(await_js(*main, "__ZEFO__.invoke('whatsapp_open')"), json({{"v", nullptr}}));
        auto window = app.window("whatsapp");
        ASSERT_TRUE(window);
        EXPECT_TRUE(window->is_visible().value_or(false));
        EXPECT_EQ(read_text(home_ / "whatsapp.json"), "{\"alerts\":false,\"open\":true}");
        // A second open call keeps a single whatsapp window.
        EXPECT_EQ(await_js(*main, "__ZEFO__.invoke('whatsapp_open')"), json({{"v", nullptr}}));
        EXPECT_EQ(app.windows().size(), 2u);
        // The main window is no WhatsApp page: the plugin is refused there.
        EXPECT_EQ(await_js(*main, "__ZEFO__.invoke('plugin:whatsapp|notify', {title: 't', body: 'b'})"),
                  json({{"e", "Command plugin:whatsapp|notify not allowed by ACL"}}));
    });
}

// The whole shell: the tray's WhatsApp entry opens the window on the site.
TEST_F(WhatsappWindow, TheTrayEntryOpensTheWindow) {
    // A separate context, because this test runs the whole app through RunOptions instead of
    // through run().
    auto ctx = std::make_shared<whatsapp::WhatsappContext>(*product_whatsapp_context());
    ctx->web_url = site_->origin() + "/";
    RunOptions options;
    add_whatsapp(options.steps, ctx);
    // Resources are taken from a folder under root_. Background tasks are off, so the run covers
    // only the tray and the window.
    options.resource_dir = [dir = root_ / "resources"](const desktop::AppHandle&) -> Expected<fs::path> {
        return dir;
    };
    options.start_background_tasks = false;
    const std::string pem = ca_.server().chain_pem;
    // Only the site's host is trusted; the other origin plays no part here.
    options.after_setup = [pem](const desktop::AppHandle&) {
        desktop::testing::trust_certificate_for_host(pem, "127.0.0.1");
    };
    EXPECT_EQ(zefo::testing::run_app_driven({}, std::move(options), [&](const desktop::AppHandle& app) {
                  // Reads the tray menu through the test bus. Seven rows match the entries
                  // tray_menu_entries builds.
                  desktop::testing::TrayMenuBus bus;
                  std::vector<desktop::testing::MenuRow> rows;
                  ASSERT_TRUE(eventually([&] {
                      rows = bus.layout();
                      return rows.size() == 7;
                  }, "the tray menu's seven rows on the bus"));
                  EXPECT_EQ(rows[1].label, "WhatsApp");
                  EXPECT_FALSE(app.window("whatsapp"));
                  // Row 1 is the WhatsApp entry. Its click must open the window on the site.
                  EXPECT_TRUE(bus.click(rows[1].id));
                  ASSERT_TRUE(eventually([&] { return app.window("whatsapp").has_value(); }, "the WhatsApp window"));
                  EXPECT_TRUE(eventually([&] { return site_->hits("/app.js") >= 1; }, "the site's script to load"));
                  EXPECT_TRUE(app.window("whatsapp")->is_visible().value_or(false));
              }),
              0);
    // Checked after the app exits: the window the tray opened was stored as open.
    EXPECT_EQ(read_text(home_ / "whatsapp.json"), "{\"open\":true}");
}

}  // namespace
}  // namespace zefo::app
