// Every command the access table grants the main window answers from the
// real page: with a value or a specific error, never "plugin … not found" or
// "command … not found". The keys come from the table itself, so a key added
// there without a command fails here. A refused key still gets the access
// check's text.
#include "app/run.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "app/test_support.hpp"
#include "config/access.hpp"
#include "config/build_settings.hpp"
#include "desktop/bench_hooks.hpp"
#include "testing/http_server.hpp"

namespace zefo::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace zefo::app::testing;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Sanitizer builds run many times slower, so the large-decode test further down also accepts a
// decode that stopped on its time limit when this is true.
constexpr bool kSanitizerBuild = true;
#else
// Ordinary builds: the large image in the body test must decode to a resource id, with no
// time-limit fallback.
constexpr bool kSanitizerBuild = false;
#endif

// Keys not called here: they end the application, open a modal dialog or
// change the desktop session's start-up entries. Their own tests drive them.
const std::set<std::string> kNotCalled = {
    "plugin:process|restart", "plugin:dialog|open", "plugin:autostart|enable", "plugin:autostart|disable",
};

// Harmless arguments per key; the rest get an empty object. Keys whose
// real action would reach outside the test get arguments that fail their
// check before the action.
const std::map<std::string, json> kArgs = {
    {"plugin:process|exit", {{"code", "not a number"}}},
    {"plugin:shell|execute", {{"program", "sh"}, {"args", {"-c", "true"}}}},
    {"plugin:shell|spawn", {{"program", "sh"}, {"args", {"-c", "true"}}}},
    {"plugin:shell|open", {{"path", "file:///etc/passwd"}}},
    {"plugin:shell|kill", {{"pid", 999999}}},
    {"plugin:shell|stdin_write", {{"pid", 999999}, {"buffer", "x"}}},
    {"plugin:updater|check", {{"timeout", "not a number"}}},
    {"plugin:updater|download_and_install", {{"timeout", "not a number"}}},
    {"plugin:updater|download", {{"rid", 999}}},
    {"plugin:updater|install", {{"updateRid", 999}, {"bytesRid", 998}}},
    {"plugin:resources|close", {{"rid", 999}}},
    {"plugin:event|listen", {{"event", "zefo-test"}}},
    {"plugin:event|unlisten", {{"event", "zefo-test"}}},
    {"plugin:event|emit", {{"event", "zefo-test"}, {"payload", 1}}},
    {"plugin:event|emit_to", {{"target", "main"}, {"event", "zefo-test"}, {"payload", 1}}},
    {"plugin:notification|notify", {{"options", {{"title", "t"}}}}},
    {"plugin:global-shortcut|register", {{"shortcuts", {"Ctrl+Alt+F12"}}}},
    {"plugin:global-shortcut|unregister", {{"shortcuts", {"Ctrl+Alt+F12"}}}},
    {"plugin:path|basename", {{"path", "/a/b.txt"}}},
    {"plugin:path|dirname", {{"path", "/a/b.txt"}}},
    {"plugin:path|extname", {{"path", "/a/b.txt"}}},
    {"plugin:path|is_absolute", {{"path", "/a"}}},
    {"plugin:path|join", {{"paths", {"/a", "b"}}}},
    {"plugin:path|normalize", {{"path", "/a/./b/../c"}}},
    {"plugin:path|resolve", {{"paths", {"/a", "b"}}}},
    {"plugin:path|resolve_directory", {{"directory", "home"}}},
    {"plugin:app|register_listener", {{"event", "zefo-test"}}},
    {"plugin:app|remove_listener", {{"event", "zefo-test"}, {"id", 1}}},
};

// Tells a routing miss from a real answer. Only a failed call whose text starts with "plugin " or
// "command " and ends with " not found" counts. For example, "plugin foo not found" is true, while
// "window `ghost` not found" is false because it starts with "window", so a facility's own
// not-found errors are not mistaken for a missing command.
bool is_not_found(const Call& c) {
    // Successful calls and non-string rejection values can never be a routing miss.
    if (c.ok || !c.value.is_string()) return false;
    const std::string text = c.value.get<std::string>();
    // The length check keeps compare from being called with a start position past the end. A text
    // such as "plugin x" has 8 characters, so size() - 10 would wrap around and compare would
    // throw.
    return (text.rfind("plugin ", 0) == 0 || text.rfind("command ", 0) == 0) &&
           text.size() >= 10 && text.compare(text.size() - 10, 10, " not found") == 0;
}

// Each test gets a fresh folder named by the process id. Its "data" subfolder becomes ZEFO_HOME
// and its "resources" subfolder is handed to the app as the resource folder, so nothing the app
// writes lands in the user's real folders.
class BuiltinsGui : public ::testing::Test {
protected:
    // The folder is removed before it is created, so files left by an earlier run that had the
    // same process id cannot leak into this one.
    void SetUp() override {
        home_ = fs::temp_directory_path() / ("zefo-builtins-gui-" + std::to_string(::getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_ / "data");
        fs::create_directories(home_ / "resources");
        ::setenv("ZEFO_HOME", (home_ / "data").c_str(), 1);
    }
    // Only the folder is removed; ZEFO_HOME stays set in the environment for the rest of the
    // process.
    void TearDown() override { fs::remove_all(home_); }

    // Convenience overload for probes that only need the page: it forwards to the two-argument
    // form and drops the app handle.
    int run_with_page(std::function<void(Page&)> probe) {
        return run_with_page([probe](const desktop::AppHandle&, Page& page) { probe(page); });
    }
    // Starts the real application with a page and runs `drive` against it. The int returned is the
    // application's exit code, which every test expects to be 0.
    int run_with_page(std::function<void(const desktop::AppHandle&, Page&)> drive) {
        RunOptions options;
        // The resource folder callback ignores the app handle and always answers with the
        // fixture's own resources folder.
        options.resource_dir = [dir = home_ / "resources"](const desktop::AppHandle&)
            -> Expected<fs::path> { return dir; };
        // No background tasks are started, so the page's own calls are the only work the tests
        // drive.
        options.start_background_tasks = false;
        // The empty first argument passes no command-line arguments to the run.
        return run_app_with_page({}, std::move(options), std::move(drive));
    }

    // Root of the per-test folder tree; it is set in SetUp and removed in TearDown.
    fs::path home_;
};

// Builds the list of keys from the access table itself. A key the table grants to the main window
// but that no facility answers therefore fails here, with the key's name in the message.
TEST_F(BuiltinsGui, EveryKeyGrantedToTheMainWindowAnswers) {
    const config::AccessTable table = config::access_table();
    std::vector<std::string> granted;
    // A key is kept only when the access check allows it for the "main" window label and the
    // "main" window.
    for (const auto& [key, grants] : table.allowed)
        if (config::check_access(table, key, "main", "main", {true, ""}).allowed) granted.push_back(key);
    // An empty list would let the loop below pass without calling anything, so it fails the test
    // outright.
    ASSERT_FALSE(granted.empty());
    // Serves the same small HTML page for every request. It gives the main window a page of a
    // different origin for the refusal checks at the end.
    zefo::testing::HttpServer remote([](const zefo::testing::Request&, zefo::testing::Connection& c) {
        c.reply(200, "text/html; charset=utf-8", "<!doctype html><title>remote</title><p>remote");
    });

    // Every call is made inside the running app, through the page's real bridge.
    const int code = run_with_page([&](Page& page) {
        for (const auto& key : granted) {
            // Keys that would end the app, open a modal dialog or touch start-up entries are
            // granted but skipped.
            if (kNotCalled.count(key)) continue;
            auto a = kArgs.find(key);
            // Keys without an entry in kArgs get an empty object, which most commands reject as
            // invalid args. That still counts as an answer.
            const Expected<Call> answer = page.invoke(key, a == kArgs.end() ? json::object() : a->second);
            // A failed Expected here means invoke produced no answer from the page at all, unlike
            // a call the command rejected. The failure is recorded and the loop goes on, so every
            // broken key is reported in one run.
            if (!answer) {
                ADD_FAILURE() << key << ": " << answer.error();
                continue;
            }
            const Call& c = *answer;
            // The core check: whatever the answer, it must not be the router's plugin or command
            // "not found".
            EXPECT_FALSE(is_not_found(c)) << key << ": " << c.value.dump();
            // A rejection must explain itself with non-empty text; a bare false or an empty string
            // fails.
            if (!c.ok) {
                EXPECT_TRUE(c.value.is_string() && !c.value.get<std::string>().empty()) << key << ": " << c.value.dump();
            }
        }
        // A key granted only to another window is refused by the access check
        // before any facility sees it; so is a key no window is granted.
        for (const char* refused : {"plugin:whatsapp|notify", "plugin:window|set_size", "plugin:app|app_hide"})
            EXPECT_EQ(page.invoke(refused, json::object()), rejected(config::refusal_text(refused))) << refused;
        // A page of another origin in the main window is refused what the
        // app's own pages may call.
        ASSERT_TRUE(page.window().navigate(desktop::ExternalUrl{remote.origin() + "/"}));
        // Navigation is asynchronous, so this polls until the page's own origin reads as the
        // remote server's.
        ASSERT_TRUE(eventually([&] { return page.gives("location.origin", remote.origin()); },
                               "the main window to show the remote page"));
        // Waits until the remote page has finished loading before calling through it.
        ASSERT_TRUE(page.wait_loaded());
        // These keys answered for the app's own page in the loop above. The same keys from a
        // foreign origin must get exactly the access check's refusal text.
        for (const char* granted_key : {"plugin:window|title", "plugin:image|new", "plugin:resources|close"})
            EXPECT_EQ(page.invoke(granted_key, json::object()), rejected(config::refusal_text(granted_key)))
                << granted_key;
    });
    // A run that ends with a non-zero exit code fails the test even when every check inside
    // passed.
    EXPECT_EQ(code, 0);
}

// An SVG whose single filter asks for a huge number of octaves. The from_bytes case that uses it
// expects "SVG images are not accepted", so the bytes are refused by type before any renderer sees
// them.
constexpr std::string_view kSlowSvg =
    "<svg xmlns='http://www.w3.org/2000/svg' width='2000' height='2000'><filter id='f'>"
    "<feTurbulence baseFrequency='0.01' numOctaves='1000000'/></filter>"
    "<rect width='2000' height='2000' filter='url(#f)'/></svg>";

// Each case is one command with its arguments, the expected outcome, and either the exact value or
// the start of the rejection text.
TEST_F(BuiltinsGui, AnswersHaveThePageShapes) {
    // A case row: `command` is the full plugin key, `args` the JSON sent, and `ok` whether the
    // call must resolve.
    struct Case {
        const char* command;
        json args;
        bool ok;
        // For rejections only the start of the text is compared. Some messages continue with text
        // from the system, such as the reason after "cannot read the image `/no\\nsuch.png`: ",
        // and that part varies.
        json want;  // the answer, or the start of the rejection text
    };
    // The cases with a newline, carriage return or tab in the input expect it shown as \n, \r or
    // \t, so a page cannot split an error message across lines.
    const Case cases[] = {
        {"plugin:app|name", json::object(), true, "Zefo"},
        {"plugin:app|version", json::object(), true, std::string(config::build::app_version)},
        {"plugin:app|identifier", json::object(), true, "com.zefo.desktop"},
        {"plugin:app|bundle_type", json::object(), true, "deb"},
        {"plugin:app|remove_listener", {{"event", "x"}, {"id", 77}}, false, "invalid args `id` for command `remove_listener`"},
        {"plugin:path|basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, true, "b"},
        {"plugin:path|dirname", {{"path", "/a/b/"}}, true, "/a"},
        {"plugin:path|dirname", {{"path", "/"}}, false, "the path `/` has no parent folder"},
        {"plugin:path|extname", {{"path", "/a/b.tar.gz"}}, true, "gz"},
        {"plugin:path|extname", {{"path", "/a/b"}}, false, "the path `/a/b` has no extension"},
        {"plugin:path|normalize", {{"path", "/a/./b/../c/"}}, true, "/a/c"},
        {"plugin:path|join", {{"paths", {"a", "b", "../c"}}}, true, "a/c"},
        {"plugin:path|join", {{"paths", "a"}}, false, "invalid args `paths` for command `join`"},
        {"plugin:path|resolve_directory", {{"directory", "nowhere"}}, false,
         "invalid args `directory` for command `resolve_directory`: unknown folder `nowhere`"},
        {"plugin:path|resolve_directory", {{"directory", "appData"}, {"path", "../x"}}, false,
         "invalid args `path` for command `resolve_directory`"},
        {"plugin:window|title", json::object(), true, "Zefo"},
        {"plugin:window|inner_size", json::object(), true, {{"width", 1280}, {"height", 800}}},
        {"plugin:window|is_visible", json::object(), true, true},
        {"plugin:window|title", {{"label", "ghost"}}, false, "window `ghost` not found"},
        {"plugin:window|activity_name", json::object(), false,
         "the command `activity_name` of `window` is not supported on this platform"},
        {"plugin:window|monitor_from_point", {{"x", "a"}, {"y", 0}}, false,
         "invalid args `x` for command `monitor_from_point`"},
        {"plugin:tray|set_icon_as_template", json::object(), false,
         "the command `set_icon_as_template` of `tray` is not supported on this platform"},
        {"plugin:menu|set_as_app_menu", json::object(), false,
         "the command `set_as_app_menu` of `menu` is not supported on this platform"},
        {"plugin:image|size", {{"rid", 4000000000u}}, false, "the resource 4000000000 is not open"},
        {"plugin:image|new", {{"width", 2}, {"height", 2}, {"rgba", {1, 2, 3}}}, false,
         "invalid args `rgba` for command `new`: the RGBA data holds 3 bytes; 2 x 2 pixels need 16"},
        {"plugin:image|new", {{"width", 5000}, {"height", 5000}, {"rgba", json::array()}}, false,
         "invalid args `rgba` for command `new`: an image of 5000 x 5000 pixels is larger than the limit of 16 MiB"},
        {"plugin:image|from_bytes", {{"bytes", {1, 2, 3}}}, false,
         "invalid args `bytes` for command `from_bytes`: the image cannot be read"},
        // A PNG whose header claims 20000 x 20000 pixels is refused before they are allocated.
        {"plugin:image|from_bytes",
         {{"bytes", {137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 78, 32, 0, 0, 78, 32, 8, 6, 0,
                     0, 0, 227, 112, 70, 57, 0, 0, 0, 8, 73, 68, 65, 84, 120, 156, 3, 0, 0, 0, 0, 1, 72, 6, 137, 210,
                     0, 0, 0, 0, 73, 69, 78, 68, 174, 66, 96, 130}}},
         false,
         "invalid args `bytes` for command `from_bytes`: an image of 20000 x 20000 pixels is larger than the limit of "
         "16 MiB of RGBA pixels"},
        // An SVG whose one filter would keep a renderer busy for minutes.
        {"plugin:image|from_bytes", {{"bytes", json(std::vector<unsigned char>(kSlowSvg.begin(), kSlowSvg.end()))}}, false,
         "invalid args `bytes` for command `from_bytes`: SVG images are not accepted"},
        {"plugin:global-shortcut|register", {{"shortcuts", {"Ctrl+Alt+F12"}}}, false,
         "global shortcuts need the desktop's GlobalShortcuts portal, which this session does not offer"},
        {"plugin:global-shortcut|unregister", {{"shortcuts", {"Ctrl+Alt+F12"}}}, true, nullptr},
        {"plugin:image|from_path", {{"path", "relative.png"}}, false,
         "invalid args `path` for command `from_path`: expected an absolute path"},
        {"plugin:menu|new", {{"kind", "Window"}}, false, "invalid args `kind` for command `new`: unknown kind `Window`"},
        {"plugin:tray|new", {{"id", "../x"}}, false, "invalid args `id` for command `new`: expected 1 to 64 letters"},
        {"plugin:tray|remove_by_id", {{"id", "ghost"}}, false, "tray icon `ghost` not found"},
        {"plugin:event|emit_to", {{"target", "ghost"}, {"event", "e"}}, false, "window `ghost` not found"},
        // Text the page gave is quoted on one line.
        {"plugin:path|extname", {{"path", "/a/b\nc"}}, false, "the path `/a/b\\nc` has no extension"},
        {"plugin:path|resolve_directory", {{"directory", "no\nwhere"}}, false,
         "invalid args `directory` for command `resolve_directory`: unknown folder `no\\nwhere`"},
        {"plugin:window|title", {{"label", "gh\nost"}}, false, "window `gh\\nost` not found"},
        {"plugin:tray|remove_by_id", {{"id", "gh\rost"}}, false, "tray icon `gh\\rost` not found"},
        {"plugin:event|emit_to", {{"target", "gh\tost"}, {"event", "e"}}, false, "window `gh\\tost` not found"},
        {"plugin:image|from_path", {{"path", "/no\nsuch.png"}}, false,
         "invalid args `path` for command `from_path`: cannot read the image `/no\\nsuch.png`: "},
        {"plugin:menu|new", {{"kind", "MenuItem"}, {"text", "t"}, {"accelerator", "Ctrl+\n"}}, false,
         "invalid args `accelerator` for command `new`: `Ctrl+\\n` names no key"},
        {"plugin:shell|open", {{"path", "file:///x\ny"}}, false, "Not allowed to open file:///x\\ny: only"},
    };
    // All cases run in one app so the window state, such as the 1280 x 800 inner size, is the
    // app's starting state.
    const int code = run_with_page([&](Page& page) {
        for (const Case& c : cases) {
            // Each command is sent with the case's arguments exactly as listed.
            const Expected<Call> answer = page.invoke(c.command, c.args);
            // No answer at all is reported apart from a wrong answer, and the remaining cases
            // still run.
            if (!answer) {
                ADD_FAILURE() << c.command << ": " << answer.error();
                continue;
            }
            const Call& got = *answer;
            // The outcome is checked first, so a wrong success or failure shows the whole value in
            // the message.
            EXPECT_EQ(got.ok, c.ok) << c.command << " " << c.args.dump() << " -> " << got.value.dump();
            if (c.ok) {
                // Successful answers must match whole, including nested objects such as the inner
                // size.
                EXPECT_EQ(got.value, c.want) << c.command << " " << c.args.dump();
            } else {
                EXPECT_TRUE(got.value.is_string() &&
                            got.value.get<std::string>().rfind(c.want.get<std::string>(), 0) == 0)
                    << c.command << " " << c.args.dump() << " -> " << got.value.dump();
            }
        }
        // Folders come from the desktop's settings; a sub-path stays inside.
        EXPECT_EQ(page.invoke("plugin:path|resolve_directory", {{"directory", "home"}, {"path", "x/y"}}),
                  resolved(std::string(std::getenv("HOME")) + "/x/y"));
        // At least one monitor must be reported, with a size holding a width and a scale factor.
        ZEFO_ASSERT_VALUE(const Call monitors, page.invoke("plugin:window|available_monitors"));
        ASSERT_TRUE(monitors.ok && monitors.value.is_array() && !monitors.value.empty()) << monitors.value.dump();
        EXPECT_TRUE(monitors.value[0]["size"].contains("width") && monitors.value[0].contains("scaleFactor"));
        // The list of windows holds labels, and "main" must be among them.
        ZEFO_ASSERT_VALUE(const Call all, page.invoke("plugin:window|get_all_windows"));
        ASSERT_TRUE(all.ok && all.value.is_array()) << all.value.dump();
        // The search uses json("main") so the element comparison is JSON to JSON.
        EXPECT_NE(std::find(all.value.begin(), all.value.end(), json("main")), all.value.end()) << all.value.dump();
        // An event sent to the page's own window reaches its listener.
        page.run("window.__got = null; window.__ZEFO__.event.listen('ping', function (e) { window.__got = e.payload; });");
        // The emit is repeated inside eventually, because listen in the script before was not
        // awaited. A send that arrives before the listener is in place then just leads to another
        // try.
        EXPECT_TRUE(eventually(
            [&] {
                // Both must hold on one pass: the emit resolved and the listener stored payload 7
                // in window.__got.
                return resolves(page.invoke("plugin:event|emit_to", {{"target", "main"}, {"event", "ping"}, {"payload", 7}})) &&
                       page.gives("window.__got", 7);
            },
            "the event sent to the main window to reach its listener"));
    });
    // Same exit-code check as the other tests: the app must close cleanly after the page probe.
    EXPECT_EQ(code, 0);
}

// A tiny PNG of 1 x 2 pixels: half-transparent red over opaque blue.
const std::vector<int> kPng = {
    137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0, 1, 0, 0, 0, 2, 8, 6, 0, 0, 0, 153, 129,
    182, 39, 0, 0, 0, 18, 73, 68, 65, 84, 120, 156, 99, 248, 207, 192, 208, 192, 192, 192, 240, 255, 63, 0, 14, 254,
    3, 126, 83, 62, 198, 103, 0, 0, 0, 0, 73, 69, 78, 68, 174, 66, 96, 130};

// An animation of two 1 x 1 frames: red, then blue.
const std::vector<int> kTwoFrameGif = {
    'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0xF0, 0, 0, 255, 0, 0, 0, 0, 255,
    0x21, 0xF9, 4, 0, 10, 0, 0, 0, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0,
    0x21, 0xF9, 4, 0, 10, 0, 0, 0, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4C, 0x01, 0, 0x3B};

// Returns the permission bits of `path` as octal text, for example 0600 gives "600". The
// eight-byte buffer fits the three digits perms::all allows, plus the terminator. fs::status
// follows symbolic links.
std::string mode_of(const fs::path& path) {
    char text[8];
    // Masking with perms::all drops any bits outside the permission range before they are
    // formatted.
    std::snprintf(text, sizeof text, "%o", unsigned(fs::status(path).permissions() & fs::perms::all));
    return text;
}

// Everything made here is a resource the page opened: images, menu items, menus and a tray icon.
// The test follows their ids through use, the resource cap, and release on reload.
TEST_F(BuiltinsGui, PageMadeImagesMenusAndTrayIconsLiveInTheWindowsTable) {
    // An image file, and a 100 MB file that is never read.
    {
        // The inner block closes both streams before resize_file runs, so the PNG is complete on
        // disk and the empty file exists.
        std::ofstream png(home_ / "pic.png", std::ios::binary);
        for (int b : kPng) png.put(char(b));
        std::ofstream huge(home_ / "huge.png", std::ios::binary);
    }
    // 100u << 20 is 104857600 bytes, the figure the from_path refusal below must quote. That is
    // far over the 16 MiB limit, so the file is refused by its size and its contents are never
    // read.
    fs::resize_file(home_ / "huge.png", 100u << 20);
    // `call` results are compared below as objects with `ok` and `v`. `z.invoke` is used where the
    // script needs the bare value and a rejection should stop it.
    const int code = run_with_page([&](Page& page) {
        ZEFO_ASSERT_VALUE(const json r, page.run_script("const r = {};"
            "r.png = await call('plugin:image|from_bytes', {bytes: " + json(kPng).dump() + "});"
            "r.pngRgba = await call('plugin:image|rgba', {rid: r.png.v});"
            "const gif = await z.invoke('plugin:image|from_bytes', {bytes: " + json(kTwoFrameGif).dump() + "});"
            "r.gifRgba = await call('plugin:image|rgba', {rid: gif});"
            "r.file = await call('plugin:image|size', {rid: (await z.invoke('plugin:image|from_path', {path: " +
                json((home_ / "pic.png").string()).dump() + "}))});"
            "r.huge = await call('plugin:image|from_path', {path: " + json((home_ / "huge.png").string()).dump() + "});"
            "const made = await z.invoke('plugin:image|new', {rgba: [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16], width: 2, height: 2});"
            "r.size = await call('plugin:image|size', {rid: made});"
            "r.close = await call('plugin:resources|close', {rid: made});"
            "r.closedSize = await call('plugin:image|size', {rid: made});"
            "r.closeAgain = await call('plugin:resources|close', {rid: made});"
            "r.madeRid = made;"
            "const item = await z.invoke('plugin:menu|new', {kind: 'MenuItem', id: 'open', text: 'Abrir', accelerator: 'CmdOrCtrl+O'});"
            "const check = await z.invoke('plugin:menu|new', {kind: 'Check', id: 'alerts', text: 'Alertas', checked: true});"
            "const icon = await z.invoke('plugin:menu|new', {kind: 'Icon', id: 'pic', text: 'Foto', icon: r.png.v});"
            "const sep = await z.invoke('plugin:menu|new', {kind: 'Separator'});"
            "const sub = await z.invoke('plugin:menu|new', {kind: 'Submenu', id: 'more', text: 'Mais', items: [icon.rid]});"
            "const menu = await z.invoke('plugin:menu|new', {kind: 'Menu', items: [item.rid, sep.rid, sub.rid]});"
            "r.insert = await call('plugin:menu|insert', {rid: menu.rid, items: [check.rid], position: 1});"
            "r.items = await call('plugin:menu|items', {rid: menu.rid});"
            "r.get = await call('plugin:menu|get', {rid: menu.rid, id: 'pic'});"
            "await z.invoke('plugin:menu|set_text', {rid: item.rid, text: 'Abrir o Zefo'});"
            "r.text = await call('plugin:menu|text', {rid: item.rid});"
            "await z.invoke('plugin:menu|set_checked', {rid: check.rid, checked: false});"
            "await z.invoke('plugin:menu|set_enabled', {rid: check.rid, enabled: false});"
            "r.checked = [await z.invoke('plugin:menu|is_checked', {rid: check.rid}), await z.invoke('plugin:menu|is_enabled', {rid: check.rid})];"
            "r.badAccel = await call('plugin:menu|set_accelerator', {rid: item.rid, accelerator: 'Ctrl+Nope'});"
            "r.cycle = await call('plugin:menu|append', {rid: sub.rid, items: [sub.rid]});"
            "r.wrongKind = await call('plugin:menu|append', {rid: r.png.v, items: []});"
            "r.checkOnItem = await call('plugin:menu|is_checked', {rid: item.rid});"
            "r.popup = await call('plugin:menu|popup', {rid: menu.rid, at: {x: 10, y: 10}});"
            "r.popupGhost = await call('plugin:menu|popup', {rid: menu.rid, window: 'ghost'});"
            "r.popupGhostLine = await call('plugin:menu|popup', {rid: menu.rid, window: 'gh\\nost'});"
            "r.removeAt = await call('plugin:menu|remove_at', {rid: menu.rid, position: 1});"
            "r.after = (await z.invoke('plugin:menu|items', {rid: menu.rid})).map(d => d.id);"
            "window.__clicks = [];"
            "await z.event.listen('menu-event', e => window.__clicks.push(e.payload));"
            "r.tray = await call('plugin:tray|new', {id: 'page-tray', icon: r.png.v, menu: menu.rid, tooltip: 'Dica'});"
            "r.again = await call('plugin:tray|new', {id: 'page-tray'});"
            "r.byId = await call('plugin:tray|get_by_id', {id: 'page-tray'});"
            "r.title = await call('plugin:tray|set_title', {rid: r.tray.v.rid, title: 'Zefo'});"
            "r.rids = {image: r.png.v, menu: menu.rid, tray: r.tray.v.rid};"
            "return r;"));
        // A `failed` member in the result means the script did not get through all its steps.
        ASSERT_FALSE(r.contains("failed")) << r.dump();
        // Two pixels of four bytes each: red with alpha 128, then opaque blue, matching the
        // picture kPng draws.
        EXPECT_EQ(r["pngRgba"]["v"], json({255, 0, 0, 128, 0, 0, 255, 255})) << r["pngRgba"];
        // Only four bytes come back for the two-frame GIF, the opaque red of its first frame.
        EXPECT_EQ(r["gifRgba"]["v"], json({255, 0, 0, 255})) << r["gifRgba"];
        // The file read through from_path has the same 1 x 2 size as the bytes it was written
        // from.
        EXPECT_EQ(r["file"]["v"], json({{"width", 1}, {"height", 2}})) << r["file"];
        // The refusal names the argument and command first, then the file and its size, so both
        // its start and its middle are checked.
        EXPECT_EQ(r["huge"]["v"].get<std::string>().rfind("invalid args `path` for command `from_path`: the image `", 0), 0u)
            << r["huge"];
        EXPECT_NE(r["huge"]["v"].get<std::string>().find("has 104857600 bytes, more than the limit of 16 MiB"),
                  std::string::npos) << r["huge"];
        // The 2 x 2 image was built from exactly 16 bytes, 2 x 2 x 4, so it is accepted and
        // reports its own size.
        EXPECT_EQ(r["size"]["v"], json({{"width", 2}, {"height", 2}}));
        // Closing an open id resolves with null.
        EXPECT_EQ(r["close"], json({{"ok", true}, {"v", nullptr}}));
        // The closed id's number is taken from the script's result, so the text matches whatever
        // id was given.
        const std::string closed = "the resource " + r["madeRid"].dump() + " is not open";
        // Once closed, the id is unknown to every command, not only to the one that closed it.
        EXPECT_EQ(r["closedSize"], json({{"ok", false}, {"v", closed}}));
        // A second close is rejected with the same text, so closing the same id twice is not
        // silently accepted.
        EXPECT_EQ(r["closeAgain"], json({{"ok", false}, {"v", closed}}));

        // The order is checked after the insert: [open, sep, more] with the check inserted at
        // position 1 gives open, alerts, separator, more.
        ASSERT_TRUE(r["items"]["ok"]) << r["items"];
        std::vector<std::string> kinds;
        for (const auto& d : r["items"]["v"]) kinds.push_back(d["kind"].get<std::string>() + ":" + d["id"].get<std::string>());
        EXPECT_EQ(kinds[0], "MenuItem:open");
        EXPECT_EQ(kinds[1], "Check:alerts");
        // Only the kind of the separator is checked, because it was made without an id.
        EXPECT_EQ(kinds[2].rfind("Separator:", 0), 0u);
        EXPECT_EQ(kinds[3], "Submenu:more");
        // The accelerator is reported as it was given, "CmdOrCtrl+O".
        EXPECT_EQ(r["items"]["v"][0]["accelerator"], "CmdOrCtrl+O");
        // get finds "pic" though it sits inside the submenu "more", so the search reaches nested
        // items.
        EXPECT_EQ(r["get"]["v"]["text"], "Foto") << r["get"];
        EXPECT_TRUE(r["get"]["v"]["rid"].is_number()) << r["get"];
        EXPECT_EQ(r["text"]["v"], "Abrir o Zefo");
        // Both flags read back false after set_checked false and set_enabled false on the check
        // item.
        EXPECT_EQ(r["checked"], json({false, false}));
        EXPECT_EQ(r["badAccel"]["v"], "invalid args `accelerator` for command `set_accelerator`: `Ctrl+Nope` names no key");
        // Appending a submenu to itself is refused, so a menu tree cannot hold a loop.
        EXPECT_EQ(r["cycle"]["v"], "invalid args `items` for command `append`: a submenu cannot hold itself");
        // An id of the wrong kind is refused with the kind it actually holds.
        EXPECT_EQ(r["wrongKind"]["v"], "the resource " + r["rids"]["image"].dump() + " is an image, not a menu or menu item");
        // A plain MenuItem has no check state to read, so is_checked is refused for it.
        EXPECT_EQ(r["checkOnItem"]["v"], "invalid args `rid` for command `is_checked`: a MenuItem has no check mark");
        // A popup at a point in the page's own window resolves with null.
        EXPECT_EQ(r["popup"], json({{"ok", true}, {"v", nullptr}})) << r["popup"];
        EXPECT_EQ(r["popupGhost"]["v"], "window `ghost` not found");
        // A window label given with a newline comes back escaped in the error, as in the table
        // test.
        EXPECT_EQ(r["popupGhostLine"]["v"], "window `gh\\nost` not found");
        // remove_at answers with the removed item: position 1 held the check "alerts" inserted
        // earlier.
        EXPECT_EQ(r["removeAt"]["v"]["id"], "alerts") << r["removeAt"];
        // Three entries remain: open, the separator and more.
        EXPECT_EQ(r["after"].size(), 3u) << r["after"];

        // The tray answer carries the id the page chose.
        EXPECT_EQ(r["tray"]["v"]["id"], "page-tray") << r["tray"];
        // A second tray with the same id is refused rather than replacing the first.
        EXPECT_EQ(r["again"]["v"], "a tray icon `page-tray` already exists");
        // Looking the icon up by id gives the same description that creation returned.
        EXPECT_EQ(r["byId"]["v"], r["tray"]["v"]) << r["byId"];
        // set_title must resolve; the title seen on the bus is checked further down.
        EXPECT_EQ(r["title"]["ok"], true) << r["title"];

        // The tray host sees the page's menu and icon; a click reaches the page.
        TrayBus bus("", "zefo-page-page-tray");
        // Rows of the tray menu as the tray host reads them over the session bus.
        std::vector<MenuRow> rows;
        // Three rows are expected, because "alerts" was removed before the tray was made. Polling
        // covers the time the bus needs to publish the menu.
        ASSERT_TRUE(eventually([&] { rows = bus.layout(); return rows.size() == 3; }, "the page's tray menu on the bus"))
            << bus.last_error();
        // The first row shows the text set through set_text, not the text the item was made with.
        EXPECT_EQ(rows[0].label, "Abrir o Zefo");
        EXPECT_EQ(rows[1].type, "separator");
        EXPECT_EQ(rows[2].label, "Mais");
        // The bus title is compared with "Dica", the tooltip given at creation, not with the
        // set_title value "Zefo".
        EXPECT_EQ(bus.title(), "Dica");
        // The tray host is given the icon as a file path, which must exist on disk.
        const fs::path icon = bus.icon_name();
        ASSERT_TRUE(fs::exists(icon)) << icon;
        // The icon file is readable only by its owner.
        EXPECT_EQ(mode_of(icon), "600");
        // Its folder is private to its owner too; the reload check at the end expects this folder
        // to be removed.
        EXPECT_EQ(mode_of(icon.parent_path()), "700");
        // A click sent over the bus on the first row must reach the page's "menu-event" listener.
        ASSERT_TRUE(bus.click(rows[0].id)) << bus.last_error();
        // The payload names only the item's id, "open".
        EXPECT_TRUE(eventually([&] { return page.gives("JSON.stringify(window.__clicks)", R"([{"id":"open"}])"); },
                               "the tray click to reach the page"))
            << ::testing::PrintToString(page.eval("JSON.stringify(window.__clicks)"));

        // A menu as the window's menu bar, above the page, until the page closes it.
        ZEFO_ASSERT_VALUE(const Call size, page.invoke("plugin:webview|webview_size"));
        // The page's size before any menu bar is set, kept as the reference.
        ASSERT_TRUE(size.ok && size.value.is_object()) << size.value.dump();
        // `whole` is the full height that the bar must reduce and that closing the bar must
        // restore.
        const json whole = size.value;
        // A one-entry menu is built to serve as the window's menu bar.
        ZEFO_ASSERT_VALUE(const Call entry, page.invoke("plugin:menu|new", {{"kind", "MenuItem"}, {"text", "Arquivo"}}));
        ASSERT_TRUE(entry.ok && entry.value.is_object()) << entry.value.dump();
        // The bar menu holds the entry by its rid.
        ZEFO_ASSERT_VALUE(const Call bar, page.invoke("plugin:menu|new", {{"kind", "Menu"}, {"items", {entry.value["rid"]}}}));
        ASSERT_TRUE(bar.ok && bar.value.is_object()) << bar.value.dump();
        // The bar's rid is used for popup, close and the height checks.
        const json bar_rid = bar.value["rid"];
        // Setting the bar resolves; the room it takes is checked next.
        EXPECT_TRUE(resolves(page.invoke("plugin:menu|set_as_window_menu", {{"rid", bar_rid}})));
        // The page's height, or null when the call was not answered.
        auto page_height = [&] {
            // Asks for the page's size on each poll.
            const Expected<Call> c = page.invoke("plugin:webview|webview_size");
            // A call that failed or was rejected gives null, so the comparisons in eventually are
            // false and polling simply goes on.
            return c && c->ok && c->value.is_object() ? c->value["height"] : json();
        };
        // The bar is laid out asynchronously, so the page height is polled until it drops below
        // the full height.
        EXPECT_TRUE(eventually([&] { const json h = page_height(); return h.is_number() && h < whole["height"]; },
                               "the menu bar to take room above the page"))
            << whole;
        // A menu shown as the window's bar cannot also pop up.
        EXPECT_EQ(page.invoke("plugin:menu|popup", {{"rid", bar_rid}}), rejected("the menu is the menu bar of window `main`"));
        // The menu already used by the tray icon cannot become the window's bar.
        EXPECT_EQ(page.invoke("plugin:menu|set_as_window_menu", {{"rid", r["rids"]["menu"]}}),
                  rejected("invalid args `rid` for command `set_as_window_menu`: the menu is shown by a tray icon"));
        // Closing the bar's resource id removes the bar from the window.
        EXPECT_TRUE(resolves(page.invoke("plugin:resources|close", {{"rid", bar_rid}})));
        // Polls until the page has the full height back.
        EXPECT_TRUE(eventually([&] { return page_height() == whole["height"]; }, "the page to get its room back"))
            << whole;

        // The table's cap: menus asked for 500 at a time until one is refused clearly.
        ZEFO_ASSERT_VALUE(const json cap, page.run_script(
            "let made = 0, refusal = null;"
            "for (let i = 0; i < 10000 && !refusal; i += 500) {"
            "  const batch = [];"
            "  for (let j = 0; j < 500; ++j) batch.push(z.invoke('plugin:menu|new', {kind: 'Menu'})"
            "    .then(m => { made++; window.__last = m.rid; }, e => { refusal = refusal || e; }));"
            "  await Promise.all(batch);"
            "}"
            "const full = await call('plugin:image|new', {rgba: [0,0,0,0], width: 1, height: 1});"
            "await z.invoke('plugin:resources|close', {rid: window.__last});"
            "const room = await call('plugin:menu|new', {kind: 'Menu'});"
            "return {made, refusal, full, room: room.ok};"));
        // The script must report how many menus it made.
        ASSERT_TRUE(cap.is_object() && cap.contains("made") && cap["made"].is_number()) << cap;
        // The cap counts every resource the window holds, including the image, menus and tray made
        // earlier. So the menus made here stop a little short of 4096, and the loop ends after the
        // batch in which the first refusal appears.
        EXPECT_GT(cap["made"].get<int>(), 4000) << cap;
        // Fewer than 4096 menus could be made, since earlier resources already took part of the
        // cap.
        EXPECT_LT(cap["made"].get<int>(), 4096) << cap;
        // The refusal text names the window, its limit of 4096 and how to free room.
        const std::string full = "the window `main` holds 4096 resources, its limit: close some (resources|close) first";
        // The first menu refused gets this exact text.
        EXPECT_EQ(cap["refusal"], full);
        // An image made at the cap is refused with the same text, so the limit is shared by all
        // kinds of resource.
        EXPECT_EQ(cap["full"]["v"], full);
        // After one menu is closed, the next new menu fits again.
        EXPECT_EQ(cap["room"], true);

        // A reload releases everything the page made: ids, menus, the tray icon and its folder.
        page.run("window.__old = true;");
        // The reload must drop everything the old page opened.
        ASSERT_TRUE(page.window().reload());
        // The marker set before the reload must be gone and the bridge present again, which shows
        // a new page rather than the old one.
        ASSERT_TRUE(eventually([&] { return page.gives("window.__old === undefined && !!window.__ZEFO__", true); },
                               "the reloaded page"));
        // Waits for the new page to finish loading before making calls.
        ASSERT_TRUE(page.wait_loaded());
        // Each old id is sent to a command of its own kind. The same arguments go to each, with
        // `visible` used by tray|set_visible, and every one must be rejected as not open.
        for (const char* kind : {"image", "menu", "tray"}) {
            const std::string rid = r["rids"][kind].dump();
            EXPECT_EQ(page.invoke(std::string("plugin:") + (std::string(kind) == "menu" ? "menu|items" :
                                  std::string(kind) == "tray" ? "tray|set_visible" : "image|size"),
                                  {{"rid", r["rids"][kind]}, {"visible", true}}),
                      rejected("the resource " + rid + " is not open")) << kind;
        }
        // The tray id is free again after the reload: the lookup resolves with null.
        EXPECT_EQ(page.invoke("plugin:tray|get_by_id", {{"id", "page-tray"}}), resolved(nullptr));
        // The icon's folder is removed asynchronously after the reload, so it is polled until it
        // is gone.
        EXPECT_TRUE(eventually([&] { return !fs::exists(icon.parent_path()); }, "the tray icon's folder to go")) << icon;
    });
    // The exit code must still be 0 after a reload and the cap being reached.
    EXPECT_EQ(code, 0);
}

// Eight `rgba` calls for a large image, then a cheap command: the shell
// answers the cheap one before the pixels, because their answers are built
// off the event loop (on it, the cheap call waited for all eight); the calls
// past the facility's two workers are refused as busy.
TEST_F(BuiltinsGui, LargeImageAnswersLeaveTheEventLoopFree) {
    // `answered` is appended from the timing callback and read at the end of the probe, so both
    // take this lock.
    std::mutex mu;
    // Command names in the order their answers were sent to the page.
    std::vector<std::string> answered;  // in the order the shell answered them
    // This test needs the app handle to install the timing hook.
    const int code = run_with_page([&](const desktop::AppHandle& app, Page& page) {
        // The callback records each command when its answer is sent; the duration is not used.
        desktop::testing::time_bridge(app, [&](const std::string& command, std::chrono::steady_clock::duration) {
            // Lock held while appending each answered command.
            std::lock_guard lk(mu);
            answered.push_back(command);
        });
        // The canvas gives a 2048 x 1024 PNG. Eight rgba calls go out before app|name, and the
        // script waits for all of them.
        ZEFO_ASSERT_VALUE(const json r, page.run_script(
            "const canvas = document.createElement('canvas');"
            "canvas.width = 2048; canvas.height = 1024;"
            "const g = canvas.getContext('2d'); g.fillStyle = 'rgb(10, 20, 30)'; g.fillRect(0, 0, 2048, 1024);"
            "const blob = await new Promise(done => canvas.toBlob(done, 'image/png'));"
            "const bytes = Array.from(new Uint8Array(await blob.arrayBuffer()));"
            "const rid = await z.invoke('plugin:image|from_bytes', {bytes});"
            "const sizes = [], refusals = [], calls = [];"
            "for (let i = 0; i < 8; ++i)"
            "  calls.push(z.invoke('plugin:image|rgba', {rid}).then(v => sizes.push(v.length), e => refusals.push(e)));"
            "calls.push(z.invoke('plugin:app|name'));"
            "await Promise.all(calls);"
            "return {sizes, refusals};"));
        // The script must come back with the list of sizes.
        ASSERT_TRUE(r.contains("sizes") && r["sizes"].is_array()) << r;
        // At least one rgba call must get through, so the busy refusal is not the only outcome.
        EXPECT_FALSE(r["sizes"].empty()) << r;
        // Every one of the eight rgba calls ends as a size or a refusal, none lost.
        EXPECT_EQ(r["sizes"].size() + r["refusals"].size(), 8u) << r;
        // Each answer is 2048 x 1024 pixels x 4 bytes = 8388608 values.
        for (const auto& size : r["sizes"]) EXPECT_EQ(size, 2048 * 1024 * 4);
        // Calls beyond the two workers get exactly this busy text.
        for (const auto& refusal : r["refusals"])
            EXPECT_EQ(refusal, "the image facility is busy with 2 other images: try again when they are done");
        // Taken before reading, because timing callbacks may still be running.
        std::lock_guard lk(mu);
        // At least one answer must have been timed.
        ASSERT_FALSE(answered.empty());
        // app|name was sent last, so if it were also answered last, the cheap call would have
        // waited behind every image answer.
        EXPECT_NE(answered.back(), "plugin:app|name") << ::testing::PrintToString(answered);
    });
    EXPECT_EQ(code, 0);
}

// An image sent as a JSON array of millions of numbers: once the shell has
// its call, reading the numbers and letting go of them must not hold the
// event loop. While that image is on a worker (one of the two slots), pairs
// of small decodes keep being answered, and the second of a pair finds the
// facility busy. A loop held for the whole call would take the pairs only
// after the large one had given its slot back, and never answer busy.
TEST_F(BuiltinsGui, LargeImageBodyLeavesTheEventLoopFree) {
    // The page sends one large noisy PNG and, while it is pending, keeps sending pairs of small
    // decodes. It resends the large one if it meets a busy facility.
    const int code = run_with_page([&](Page& page) {
        // Random pixels hardly compress, so the noise PNG stays large as a JSON array. The plain
        // 512 x 512 image decodes quickly.
        ZEFO_ASSERT_VALUE(const json r, page.run_script(
            "async function png(width, height, paint) {"
            "  const canvas = document.createElement('canvas');"
            "  canvas.width = width; canvas.height = height;"
            "  const g = canvas.getContext('2d'); const data = g.createImageData(width, height);"
            "  paint(data.data); g.putImageData(data, 0, 0);"
            "  const blob = await new Promise(done => canvas.toBlob(done, 'image/png'));"
            "  return Array.from(new Uint8Array(await blob.arrayBuffer()));"
            "}"
            "const noise = await png(2048, 1024, p => {"
            "  for (let i = 0; i < p.length; i += 65536) crypto.getRandomValues(p.subarray(i, i + 65536));"
            "  for (let i = 3; i < p.length; i += 4) p[i] = 255;"
            "});"
            "const plain = await png(512, 512, p => p.fill(200));"
            // The large call may itself reach a moment when a pair holds
            // both slots: it is sent again then, a bounded number of times.
            "let large = null, resent = 0;"
            "const sendLarge = () => z.invoke('plugin:image|from_bytes', {bytes: noise}).then(rid => large = {rid},"
            "  e => (String(e).includes('busy') && ++resent < 20) ? sendLarge() : large = {e});"
            "const pending = sendLarge();"
            "let rounds = 0, busy = 0; const other = [];"
            "while (large === null) {"
            "  await new Promise(done => setTimeout(done, 30));"
            "  const pair = await Promise.allSettled([0, 1].map(() => z.invoke('plugin:image|from_bytes', {bytes: plain})));"
            "  for (const r of pair) {"
            "    if (r.status === 'fulfilled') await z.invoke('plugin:resources|close', {rid: r.value});"
            "    else if (String(r.reason).includes('busy')) ++busy;"
            "    else other.push(String(r.reason));"
            "  }"
            "  ++rounds;"
            "}"
            "await pending;"
            "return {length: noise.length, large, resent, rounds, busy, other};"));
        // A sanitizer build decodes many times slower: there the large image
        // may run into the decode time limit, which still shows that it
        // reached its worker.
        const bool decoded = r.contains("large") && r["large"].contains("rid");
        // Only sanitizer builds accept a rejection mentioning "longer than" in place of a decoded
        // id.
        const bool over_time = kSanitizerBuild && r.contains("large") &&
                               r["large"].value("e", "").find("longer than") != std::string::npos;
        // Either outcome shows that the large image reached a worker; any other ending fails with
        // the whole result.
        ASSERT_TRUE(decoded || over_time) << r;
        // The large body must exceed 4 << 20 = 4194304 numbers, so reading it takes real time.
        EXPECT_GT(r["length"].get<std::size_t>(), std::size_t(4) << 20) << r;
        // The small decodes may only fail with busy, never for another reason.
        EXPECT_TRUE(r["other"].empty()) << r;
        // At least one small decode must have met the large one on its worker, which can only
        // happen if the loop answered while the large call was running.
        EXPECT_GT(r["busy"].get<int>(), 0) << "no small decode met the large one on its worker: " << r;
    });
    // The exit code is checked after the probe, as in every test of this fixture.
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace zefo::app
