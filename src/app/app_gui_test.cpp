// End-to-end cases of the application shell, each in its own Xvfb display
// and D-Bus session: the real application is assembled in this process by
// `run` and driven through its main window's page, its tray menu over D-Bus
// and a second launch of the real executable.
#include "app/run.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "app/test_support.hpp"
#include "app/window_events.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "services/startup_task.hpp"
#include "state/backend_port.hpp"
#include "state/setup_status.hpp"

namespace zefo::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace zefo::app::testing;

class AppGui : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / ("zefo-app-gui-" + std::to_string(::getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_ / "data");
        fs::create_directories(home_ / "resources");
        ::setenv("ZEFO_HOME", (home_ / "data").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(home_); }

    // The shell's assembly here: no installed backend, and the services
    // started only when asked (cases of this program never touch the
    // backend ports or the engine's port).
    RunOptions options(bool services, SubsystemSteps steps = {}) const {
        RunOptions options;
        options.steps = std::move(steps);
        options.resource_dir = [dir = home_ / "resources"](const desktop::AppHandle&)
            -> Expected<fs::path> { return dir; };
        options.start_background_tasks = services;
        return options;
    }

    // Runs the application with `args` after the program path; `probe` runs
    // on a thread of its own once the setup hook is done and returns the
    // exit code to end with, or nothing when it made the application end
    // itself. Returns the application's exit code.
    int run_app(std::vector<std::string> args,
                std::function<std::optional<int>(const desktop::AppHandle&)> probe, bool services = false,
                SubsystemSteps steps = {}) {
        return run_app_driven(std::move(args), options(services, std::move(steps)), std::move(probe));
    }

    // run_app with a probe that first waits until the main window's page has
    // loaded, then hands the application and the page to `probe`.
    using PageProbe = std::function<std::optional<int>(const desktop::AppHandle&, Page&)>;
    int run_app_with_page(std::vector<std::string> args, PageProbe probe, bool services = false) {
        return zefo::testing::run_app_with_page(std::move(args), options(services), std::move(probe));
    }

    fs::path home_;
};

TEST_F(AppGui, MainWindowShowsTheInterfaceAndCommandsAnswerByName) {
    const int code = run_app({}, [](const desktop::AppHandle& app) -> std::optional<int> {
        auto main = app.window("main");
        EXPECT_TRUE(main.has_value());
        if (!main) return 2;
        EXPECT_EQ(main->title().value_or(""), "Zefo");
        auto size = main->inner_size();
        EXPECT_TRUE(size && size->width == 1280 && size->height == 800)
            << (size ? std::to_string(size->width) + "x" + std::to_string(size->height) : size.error());
        EXPECT_TRUE(main->is_visible().value_or(false));

        Page page(*main);
        EXPECT_TRUE(page.wait_loaded());
        EXPECT_EQ(page.eval("location.href"), json("zefo://localhost/index.html"));
        // The interface's own inline script ran under the served policy.
        EXPECT_EQ(page.eval("document.documentElement.dataset.boot"), json("ok"));

        EXPECT_EQ(page.invoke("get_api_base"), resolved("http://127.0.0.1:8000"));
        // Read afresh at every call: after the port moved it names the new one.
        state::backend_port().store(8005);
        EXPECT_EQ(page.invoke("get_api_base"), resolved("http://127.0.0.1:8005"));
        state::backend_port().store(8000);

        const Expected<Call> status = page.invoke("get_setup_status");
        EXPECT_TRUE(resolves(status));
        EXPECT_TRUE(status && status->value.is_object() && status->value.value("phase", "") == "starting")
            << ::testing::PrintToString(status);
        // The records reach the page with their keys in the records' order.
        EXPECT_EQ(page.stringify_last("Object.keys(v)").value_or(""),
                  R"(["phase","detail","ollama_ready","server_ready","model_ready","error","source",)"
                  R"("download_done","download_total","download_eta_secs","model","download_error","ram_gb"])");
        EXPECT_TRUE(resolves(page.invoke("get_api_auth")));
        EXPECT_EQ(page.stringify_last("Object.keys(v)").value_or(""), R"(["base","apiKey","private","ready"])");

        // Names are exact and case-sensitive.
        for (const char* name : {"GET_API_BASE", "get_api_base ", "Get_Api_Base"}) {
            const Expected<Call> c = page.invoke(name);
            EXPECT_TRUE(c && !c->ok) << name << ": " << ::testing::PrintToString(c);
        }

        // Argument errors reject the call before the body runs (the body
        // would fail differently: no model engine listens here).
        struct Bad {
            const char* command;
            json args;
            std::string error;
        };
        const Bad bad[] = {
            {"pull_ollama_model", json::object(),
             "invalid args `modelName` for command `pull_ollama_model`: "
             "command pull_ollama_model missing required key modelName"},
            {"pull_ollama_model", {{"modelName", nullptr}}, "invalid args `modelName` for command `pull_ollama_model`"},
            {"delete_ollama_model", {{"modelName", 5}}, "invalid args `modelName` for command `delete_ollama_model`"},
            {"delete_ollama_model", {{"modelName", json::array({"a"})}},
             "invalid args `modelName` for command `delete_ollama_model`"},
        };
        for (const Bad& b : bad) {
            const Expected<Call> c = page.invoke(b.command, b.args);
            EXPECT_TRUE(c && !c->ok && c->value.is_string() && c->value.get<std::string>().rfind(b.error, 0) == 0)
                << b.command << " " << b.args.dump() << ": " << ::testing::PrintToString(c);
        }

        // The shell facility runs only the engine sidecar and opens only web,
        // mail and phone addresses.
        EXPECT_EQ(page.invoke("plugin:shell|execute", {{"program", "sh"}, {"args", {"-c", "true"}}}),
                  rejected("Scoped command sh not found"));
        const Expected<Call> open_file = page.invoke("plugin:shell|open", {{"path", "file:///etc/passwd"}});
        EXPECT_TRUE(open_file && !open_file->ok) << ::testing::PrintToString(open_file);

        // The updater is registered: a handle it never gave out is refused
        // without any traffic, and so is its release.
        EXPECT_EQ(page.invoke("plugin:updater|install", {{"updateRid", 999}, {"bytesRid", 998}}),
                  rejected("the handle 999 names no update found by `check`"));
        EXPECT_EQ(page.invoke("plugin:resources|close", {{"rid", 999}}), rejected("the resource 999 is not open"));
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(AppGui, TrayMenuOverDBusAndQuitEndsWithZero) {
    const int code = run_app({}, [](const desktop::AppHandle& app) -> std::optional<int> {
        TrayBus bus;
        std::vector<MenuRow> rows;
        EXPECT_TRUE(eventually([&] {
            rows = bus.layout();
            return rows.size() == 7;
        }, "the tray menu's seven rows on the bus")) << bus.last_error();
        if (rows.size() != 7) return 2;
        const char* labels[] = {"Mostrar / Ocultar", "WhatsApp", "Widget na mesa", "",
                                "Status: iniciando...", "", "Sair do Zefo"};
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(rows[i].label, labels[i]) << i;
            EXPECT_EQ(rows[i].type == "separator", i == 3 || i == 5) << i;
        }
        EXPECT_FALSE(rows[4].enabled);
        EXPECT_TRUE(rows[0].enabled && rows[1].enabled && rows[2].enabled && rows[6].enabled);
        EXPECT_EQ(rows[2].toggle_type, "checkmark");
        // No widget in this build: its entry starts unchecked.
        EXPECT_EQ(rows[2].toggle_state, 0);
        EXPECT_EQ(app.tray("main").has_value(), true);
        // The desktop and screen readers know the item by the app's name; the
        // icon theme has no icon of this uninstalled copy, so it goes as a file.
        EXPECT_EQ(bus.item_id(), "Zefo");
        EXPECT_EQ(bus.icon_description(), "Zefo");
        EXPECT_TRUE(bus.icon_name().starts_with("/")) << bus.icon_name();

        // "show" hides the visible main window, and shows it again.
        auto main = app.window("main");
        EXPECT_TRUE(bus.click(rows[0].id));
        EXPECT_TRUE(eventually([&] { return !main->is_visible().value_or(true); }, "the main window to hide"));
        EXPECT_TRUE(bus.click(rows[0].id));
        EXPECT_TRUE(eventually([&] { return main->is_visible().value_or(false); }, "the main window to show"));

        // A click on the disabled status line does nothing; quit ends with 0.
        EXPECT_TRUE(bus.click(rows[4].id));
        EXPECT_TRUE(bus.click(rows[6].id));
        return std::nullopt;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(AppGui, HiddenStartHidesTheMainWindow) {
    const int code = run_app({"--hidden"}, [](const desktop::AppHandle& app) -> std::optional<int> {
        auto main = app.window("main");
        EXPECT_TRUE(main.has_value());
        if (!main) return 2;
        EXPECT_FALSE(main->is_visible().value_or(true));
        EXPECT_TRUE(app.tray("main").has_value());
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// The setup hook hands the widget its initial state: a valid widget screen
// makes the widget start visible (and its tray entry checked) whatever the
// stored settings say, and makes the start quiet.
TEST_F(AppGui, WidgetScreenOptionStartsTheWidgetShownAndTheMainWindowHidden) {
    struct Seen {
        std::mutex mutex;
        std::vector<bool> created;
        int toggled = 0;
    };
    auto seen = std::make_shared<Seen>();
    SubsystemSteps steps;
    steps.widget.stored_visible = [] { return false; };
    steps.widget.create_window = [seen](const desktop::AppHandle&, bool show) {
        std::lock_guard lock(seen->mutex);
        seen->created.push_back(show);
    };
    steps.widget.start_toggle = [seen](const desktop::AppHandle&) {
        std::lock_guard lock(seen->mutex);
        ++seen->toggled;
    };
    const int code = run_app({"--widget-screen=secondary"}, [seen](const desktop::AppHandle& app) -> std::optional<int> {
        const auto main_window = app.window("main");
        EXPECT_TRUE(main_window && !main_window->is_visible().value_or(true)) << "the main window is missing or shown";
        {
            std::lock_guard lock(seen->mutex);
            EXPECT_EQ(seen->created, std::vector<bool>{true});
        }
        TrayBus bus;
        std::vector<MenuRow> rows;
        EXPECT_TRUE(eventually([&] {
            rows = bus.layout();
            return rows.size() == 7;
        }, "the tray menu's seven rows on the bus"));
        if (rows.size() != 7) return 2;
        EXPECT_EQ(rows[2].toggle_state, 1);
        EXPECT_TRUE(bus.click(rows[2].id));
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(seen->mutex);
            return seen->toggled == 1;
        }, "the widget's toggle"));
        return 0;
    }, false, std::move(steps));
    EXPECT_EQ(code, 0);
}

// The setup hook starts the start-up sequence and the tray's status line.
// Here the model engine cannot be found and nothing answers on its port, so
// the sequence fails at once; no fixed port is used.
TEST_F(AppGui, SetupStartsTheSequenceAndTheTrayStatusFollowsIt) {
    services::StartupOptions startup;
    startup.engine_port = 1;  // nothing listens there
    startup.engine_wait = std::chrono::milliseconds(500);
    startup.run_cleanup = false;
    startup.find_engine = [](const std::string&) { return std::string("/nonexistent/ollama"); };
    services::set_startup_options(startup);

    const int code = run_app_with_page({"--hidden"}, [](const desktop::AppHandle&, Page& page) -> std::optional<int> {
        Expected<Call> status = fail("not asked");
        EXPECT_TRUE(eventually([&] {
            status = page.invoke("get_setup_status");
            return status && status->ok && status->value.is_object() && !status->value["error"].is_null();
        }, "the start-up's error in get_setup_status")) << ::testing::PrintToString(status);
        EXPECT_TRUE(status && status->value.is_object() && status->value["error"].is_string());

        TrayBus bus;
        std::vector<MenuRow> rows;
        EXPECT_TRUE(eventually([&] {
            rows = bus.layout();
            return rows.size() == 7 && rows[4].label == "Status: erro ao iniciar";
        }, "the tray's status line to show the error")) << (rows.size() == 7 ? rows[4].label : "no menu");
        return 0;
    }, /*services=*/true);
    EXPECT_EQ(code, 0);
}

rt::Task<int> show_download(state::SharedSetupStatus status, std::string phase, std::uint64_t done) {
    auto s = co_await status.lock();
    s->phase = std::move(phase);
    s->download_total = 4'000'000'000;
    s->download_done = done;
    co_return 0;
}

// A model download lasts many minutes: the start-up page's status dot pulses
// a few times when a phase begins and then rests, and the progress bar moves
// without animating, so that nothing keeps the engine painting meanwhile.
TEST_F(AppGui, StartupPageRestsWhileTheModelDownloads) {
    const int code = run_app_with_page({}, [](const desktop::AppHandle& app, Page& page) -> std::optional<int> {
        auto* status = app.state<state::SharedSetupStatus>();
        if (!status) return 2;
        std::uint64_t done = 0;
        auto advance = [&](const char* phase) {
            done += 40'000'000;  // 1 % each time: the bar's width changes at every poll
            EXPECT_TRUE(rt::block_on(show_download(*status, phase, done), 10s));
        };
        const std::string moving =
            "document.getAnimations().map(function (a) {"
            "  var t = a.effect && a.effect.target; return (a.animationName || 'transition') + ' on ' +"
            "  (t ? t.id || t.parentNode.id || t.className : '?'); }).join(', ')";
        const std::string endless =
            "document.getAnimations().some(function (a) {"
            "  return a.effect.getComputedTiming().iterations === Infinity; })";

        advance("model");
        EXPECT_TRUE(eventually([&] { return page.gives("document.getElementById('phase').textContent",
                                                       "Verificando o modelo de conversa"); },
                               "the page to show the download's phase"));
        EXPECT_TRUE(page.gives(endless, false));
        // The bytes keep coming; 4.5 s after the phase began its pulse is
        // over, and from then on nothing moves.
        const auto start = std::chrono::steady_clock::now();
        std::string seen;
        for (int i = 0; std::chrono::steady_clock::now() - start < 7s; ++i) {
            if (i % 3 == 0) advance("model");
            std::this_thread::sleep_for(100ms);
            if (std::chrono::steady_clock::now() - start < 4500ms) continue;
            auto now = page.eval(moving);
            if (now && *now != json("") && seen.empty()) seen = now->dump();
        }
        EXPECT_EQ(seen, "");

        // A new phase pulses the dot again, for a while.
        advance("server");
        EXPECT_TRUE(eventually([&] { return page.gives(moving, "pulse on phase-dot"); }, "the dot to pulse at the new phase"));
        EXPECT_TRUE(page.gives(endless, false));
        EXPECT_TRUE(eventually([&] { return page.gives(moving, ""); }, "the dot to rest again"));
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(AppGui, NotificationsReachTheDesktopNotificationService) {
    const int code = run_app_with_page({"--hidden"}, [](const desktop::AppHandle& app, Page& page) -> std::optional<int> {
        desktop::testing::FakeNotificationService service;
        EXPECT_TRUE(app.run_on_main_wait([&] { service.start(); }));

        EXPECT_TRUE(resolves(page.invoke("plugin:notification|notify", {{"title", "Zefo"}, {"body", "Tudo pronto."}})));
        EXPECT_TRUE(resolves(page.invoke("plugin:notification|notify", {{"title", "Só o título"}})));
        const Expected<Call> untitled = page.invoke("plugin:notification|notify", {{"body", "x"}});
        EXPECT_TRUE(untitled && !untitled->ok) << ::testing::PrintToString(untitled);
        using Shown = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(service.shown(), (Shown{{"Zefo", "Tudo pronto."}, {"Só o título", ""}}));
        // Each names the app's desktop entry and carries its icon: this copy
        // is not installed, so the icon is a file of its own.
        for (const auto& [entry, icon] : service.sources()) {
            EXPECT_EQ(entry, "com.zefo.desktop");
            EXPECT_TRUE(icon.starts_with("/") && fs::exists(icon)) << icon;
        }
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// The native file chooser answers null when cancelled and the chosen path
// when accepted.
TEST_F(AppGui, DialogOpenAnswersTheChosenPathOrNull) {
    const fs::path chosen = home_ / "data" / "escolhido.txt";
    { std::ofstream(chosen) << "x"; }
    const int code = run_app_with_page({}, [&chosen](const desktop::AppHandle& app, Page& page) -> std::optional<int> {
        // Answers the open chooser with `response` (after selecting `file`)
        // until the page's call has its answer: the chooser may refuse an
        // acceptance while it still loads the folder.
        auto answer = [&](bool accept, const std::string& file) {
            json got;
            EXPECT_TRUE(eventually([&] {
                if (!app.run_on_main_wait([&] { desktop::testing::answer_file_choosers(accept, file); })) return false;
                const Expected<json> text = page.eval("JSON.stringify(window.__dlg === undefined ? null : window.__dlg)");
                got = text && text->is_string() ? json::parse(text->get<std::string>(), nullptr, false) : json();
                return got.is_object();
            }, "the file chooser's answer to reach the page"));
            return got;
        };
        const std::string call_script =
            "window.__dlg = undefined; window.__ZEFO__.invoke('plugin:dialog|open', {}).then("
            "function (v) { window.__dlg = {v: v}; }, function (e) { window.__dlg = {e: e}; });";

        (void)page.window().eval(call_script);
        EXPECT_EQ(answer(false, ""), json({{"v", nullptr}}));

        (void)page.window().eval(call_script);
        EXPECT_EQ(answer(true, chosen.string()), json({{"v", chosen.string()}}));
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// Closing the main window only hides it and marks its content invisible.
TEST_F(AppGui, CloseHidesTheMainWindow) {
    const int code = run_app({}, [](const desktop::AppHandle& app) -> std::optional<int> {
        auto main = app.window("main");
        if (!main) return 2;
        EXPECT_TRUE(Page(*main).wait_loaded());
        EXPECT_TRUE(app.run_on_main_wait([] { desktop::testing::close_windows_titled("Zefo"); }));
        EXPECT_TRUE(eventually([&] { return !main->is_visible().value_or(true); }, "the closed main window to hide"));
        EXPECT_TRUE(main->exists());
        EXPECT_TRUE(eventually([&] { return !main->is_webview_visible().value_or(true); },
                               "the hidden window's content to be marked invisible"));
        // The shell lives on: the window comes back with its content.
        EXPECT_TRUE(main->show());
        EXPECT_TRUE(main->set_focus());
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// A second launch of the real executable is handed to this copy: with
// "--hidden" nothing happens, without options the hidden window comes back.
TEST_F(AppGui, SecondLaunchShowsTheHiddenWindowUnlessItCarriesOptions) {
    const fs::path exe = fs::path(ZEFO_TEST_BINARY_DIR) / "src" / "app" / "zefo-desktop";
    ASSERT_TRUE(fs::exists(exe)) << exe;
    const int code = run_app({"--hidden"}, [exe](const desktop::AppHandle& app) -> std::optional<int> {
        auto main = app.window("main");
        if (!main) return 2;
        auto launch = [&](std::vector<std::string> args) -> int {
            platform::SpawnOptions o;
            o.program = exe;
            o.args = std::move(args);
            auto done = rt::block_on(platform::run_capture(o, std::chrono::milliseconds(10000)), 15s);
            if (!done || !*done) return -1;
            return (*done)->code;
        };
        EXPECT_EQ(launch({"--hidden"}), 0);
        std::this_thread::sleep_for(200ms);  // time for a wrongly applied option to show it
        EXPECT_FALSE(main->is_visible().value_or(true));
        EXPECT_EQ(launch({"--widget=toggle"}), 0);
        EXPECT_EQ(launch({}), 0);
        EXPECT_TRUE(eventually([&] { return main->is_visible().value_or(false); },
                               "the second launch to show the hidden window"));
        return 0;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace zefo::app
