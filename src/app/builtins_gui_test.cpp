// Every command the access table grants the main window answers from the
// real page: with a value or a specific error, never "plugin … not found" or
// "command … not found". The keys come from the table itself, so a key added
// there without a command fails here. A refused key still gets the access
// check's text.
#include "app/run.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "app/gui_test_support.hpp"
#include "config/access.hpp"

namespace zefo::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace guitest;

// Keys granted but not built yet: they still answer "… not found". Shrink
// this list as commands land; a listed key that starts answering fails.
const std::set<std::string> kNotBuiltYet = {
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
    "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu",     "plugin:menu|set_as_window_menu", "plugin:menu|set_checked",
    "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_menu",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible",
};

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

bool is_not_found(const Call& c) {
    if (c.ok || !c.value.is_string()) return false;
    const std::string text = c.value.get<std::string>();
    return (text.rfind("plugin ", 0) == 0 || text.rfind("command ", 0) == 0) &&
           text.size() >= 10 && text.compare(text.size() - 10, 10, " not found") == 0;
}

class BuiltinsGui : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / ("zefo-builtins-gui-" + std::to_string(::getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_ / "data");
        fs::create_directories(home_ / "resources");
        ::setenv("ZEFO_HOME", (home_ / "data").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(home_); }

    int run_with_page(std::function<void(Page&)> probe) {
        std::vector<std::string> storage{"zefo-desktop"};
        std::vector<char*> argv;
        for (auto& s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        RunOptions options;
        options.resource_dir = [dir = home_ / "resources"](const desktop::AppHandle&)
            -> Expected<fs::path> { return dir; };
        options.start_background_tasks = false;
        std::thread prober;
        options.after_setup = [&](const desktop::AppHandle& app) {
            prober = std::thread([app, probe] {
                auto main = app.window("main");
                if (!main) return app.exit(2);
                Page page(*main);
                EXPECT_TRUE(page.wait_loaded());
                probe(page);
                app.exit(0);
            });
        };
        const int code = run(static_cast<int>(storage.size()), argv.data(), std::move(options));
        if (prober.joinable()) prober.join();
        return code;
    }

    fs::path home_;
};

TEST_F(BuiltinsGui, EveryKeyGrantedToTheMainWindowAnswers) {
    const config::AccessTable table = config::access_table();
    std::vector<std::string> granted;
    for (const auto& [key, grants] : table.allowed)
        if (config::check_access(table, key, "main", "main", {true, ""}).allowed) granted.push_back(key);
    ASSERT_FALSE(granted.empty());
    for (const auto& key : kNotBuiltYet) EXPECT_NE(std::find(granted.begin(), granted.end(), key), granted.end()) << key;

    const int code = run_with_page([&](Page& page) {
        for (const auto& key : granted) {
            if (kNotCalled.count(key)) continue;
            auto a = kArgs.find(key);
            const Call c = page.invoke(key, a == kArgs.end() ? json::object() : a->second);
            if (kNotBuiltYet.count(key)) {
                EXPECT_TRUE(is_not_found(c)) << key << " answers now; take it off the not-built list: " << c.value.dump();
                continue;
            }
            EXPECT_FALSE(is_not_found(c)) << key << ": " << c.value.dump();
            EXPECT_NE(c.value, json("no answer")) << key;
            if (!c.ok) EXPECT_TRUE(c.value.is_string() && !c.value.get<std::string>().empty()) << key << ": " << c.value.dump();
        }
        // A key granted only to another window is refused by the access check
        // before any facility sees it; so is a key no window is granted.
        for (const char* refused : {"plugin:whatsapp|notify", "plugin:window|set_size", "plugin:app|app_hide"}) {
            const Call c = page.invoke(refused, json::object());
            EXPECT_FALSE(c.ok) << refused;
            EXPECT_EQ(c.value, json(config::refusal_text(refused))) << refused;
        }
    });
    EXPECT_EQ(code, 0);
}

TEST_F(BuiltinsGui, AnswersHaveThePageShapes) {
    struct Case {
        const char* command;
        json args;
        bool ok;
        json want;  // the answer, or the start of the rejection text
    };
    const Case cases[] = {
        {"plugin:app|name", json::object(), true, "Zefo"},
        {"plugin:app|version", json::object(), true, "3.3.0"},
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
        {"plugin:event|emit_to", {{"target", "ghost"}, {"event", "e"}}, false, "window `ghost` not found"},
    };
    const int code = run_with_page([&](Page& page) {
        for (const Case& c : cases) {
            const Call got = page.invoke(c.command, c.args);
            EXPECT_EQ(got.ok, c.ok) << c.command << " " << c.args.dump() << " -> " << got.value.dump();
            if (c.ok) {
                EXPECT_EQ(got.value, c.want) << c.command << " " << c.args.dump();
            } else {
                EXPECT_TRUE(got.value.is_string() &&
                            got.value.get<std::string>().rfind(c.want.get<std::string>(), 0) == 0)
                    << c.command << " " << c.args.dump() << " -> " << got.value.dump();
            }
        }
        // Folders come from the desktop's settings; a sub-path stays inside.
        const Call home = page.invoke("plugin:path|resolve_directory", {{"directory", "home"}, {"path", "x/y"}});
        EXPECT_TRUE(home.ok && home.value.get<std::string>() == std::string(std::getenv("HOME")) + "/x/y")
            << home.value.dump();
        const Call monitors = page.invoke("plugin:window|available_monitors");
        ASSERT_TRUE(monitors.ok && monitors.value.is_array() && !monitors.value.empty()) << monitors.value.dump();
        EXPECT_TRUE(monitors.value[0]["size"].contains("width") && monitors.value[0].contains("scaleFactor"));
        const Call all = page.invoke("plugin:window|get_all_windows");
        EXPECT_NE(std::find(all.value.begin(), all.value.end(), json("main")), all.value.end()) << all.value.dump();
        // An event sent to the page's own window reaches its listener.
        page.eval("window.__got = null; window.__ZEFO__.event.listen('ping', function (e) { window.__got = e.payload; });");
        EXPECT_TRUE(eventually([&] { return page.invoke("plugin:event|emit_to", {{"target", "main"}, {"event", "ping"}, {"payload", 7}}).ok &&
                                            page.eval("window.__got") == json(7); }));
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace zefo::app
