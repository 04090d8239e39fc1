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

    // Runs the application with `args` after the program path; `probe` runs
    // on a thread of its own once the setup hook is done and returns the
    // exit code to end with, or nothing when it made the application end
    // itself. Returns the application's exit code.
    int run_app(std::vector<std::string> args,
                std::function<std::optional<int>(const desktop::AppHandle&)> probe, bool services = false,
                SubsystemSteps steps = {}) {
        std::vector<std::string> storage{"zefo-desktop"};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);

        RunOptions options;
        options.steps = std::move(steps);
        // No installed backend here, and no service is started: cases of
        // this program never touch the backend ports or the engine's port.
        options.resource_dir = [dir = home_ / "resources"](const desktop::AppHandle&)
            -> Expected<fs::path> { return dir; };
        options.start_background_tasks = services;
        std::thread prober;
        options.after_setup = [&](const desktop::AppHandle& app) {
            prober = std::thread([app, probe] {
                if (auto code = probe(app)) app.exit(*code);
            });
        };
        const int code = run(static_cast<int>(storage.size()), argv.data(), std::move(options));
        if (prober.joinable()) prober.join();
        return code;
    }

    // run_app with a probe that first waits until the main window's page has
    // loaded, then hands the application and the page to `probe`.
    using PageProbe = std::function<std::optional<int>(const desktop::AppHandle&, Page&)>;
    int run_app_with_page(std::vector<std::string> args, PageProbe probe, bool services = false) {
        auto open_page = [probe = std::move(probe)](const desktop::AppHandle& app) -> std::optional<int> {
            auto main = app.window("main");
            if (!main) return 2;
            Page page(*main);
            EXPECT_TRUE(page.wait_loaded());
            return probe(app, page);
        };
        return run_app(std::move(args), std::move(open_page), services);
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
        EXPECT_EQ(page.eval("location.href"), "zefo://localhost/index.html");
        // The interface's own inline script ran under the served policy.
        EXPECT_EQ(page.eval("document.documentElement.dataset.boot"), "ok");

        Call base = page.invoke("get_api_base");
        EXPECT_TRUE(base.ok);
        EXPECT_EQ(base.value, "http://127.0.0.1:8000");
        // Read afresh at every call: after the port moved it names the new one.
        state::backend_port().store(8005);
        EXPECT_EQ(page.invoke("get_api_base").value, "http://127.0.0.1:8005");
        state::backend_port().store(8000);

        Call status = page.invoke("get_setup_status");
        EXPECT_TRUE(status.ok);
        EXPECT_EQ(status.value.value("phase", ""), "starting") << status.value.dump();
        // The records reach the page with their keys in the records' order.
        EXPECT_EQ(page.stringify_last("Object.keys(v)"),
                  R"(["phase","detail","ollama_ready","server_ready","model_ready","error","source",)"
                  R"("download_done","download_total","download_eta_secs","model","download_error","ram_gb"])");
        Call auth = page.invoke("get_api_auth");
        EXPECT_TRUE(auth.ok) << auth.value.dump();
        EXPECT_EQ(page.stringify_last("Object.keys(v)"), R"(["base","apiKey","private","ready"])");

        // Names are exact and case-sensitive.
        for (const char* name : {"GET_API_BASE", "get_api_base ", "Get_Api_Base"}) {
            Call c = page.invoke(name);
            EXPECT_FALSE(c.ok) << name;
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
            Call c = page.invoke(b.command, b.args);
            EXPECT_FALSE(c.ok) << b.command << " " << b.args.dump();
            EXPECT_TRUE(c.value.is_string() && c.value.get<std::string>().rfind(b.error, 0) == 0)
                << c.value.dump();
        }

        // The shell facility runs only the engine sidecar and opens only web,
        // mail and phone addresses.
        Call exec = page.invoke("plugin:shell|execute", {{"program", "sh"}, {"args", {"-c", "true"}}});
        EXPECT_FALSE(exec.ok);
        EXPECT_EQ(exec.value, "Scoped command sh not found");
        Call open_file = page.invoke("plugin:shell|open", {{"path", "file:///etc/passwd"}});
        EXPECT_FALSE(open_file.ok);

        // The updater is registered: a handle it never gave out is refused
        // without any traffic, and so is its release.
        Call update = page.invoke("plugin:updater|install", {{"updateRid", 999}, {"bytesRid", 998}});
        EXPECT_FALSE(update.ok);
        EXPECT_EQ(update.value, "the handle 999 names no update found by `check`");
        Call close = page.invoke("plugin:resources|close", {{"rid", 999}});
        EXPECT_FALSE(close.ok);
        EXPECT_EQ(close.value, "the resource 999 is not open");
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(AppGui, TrayMenuOverDBusAndQuitEndsWithZero) {
    const int code = run_app({}, [](const desktop::AppHandle& app) -> std::optional<int> {
        TrayBus bus;
        std::vector<MenuRow> rows;
        eventually([&] {
            rows = bus.layout();
            return rows.size() == 7;
        });
        EXPECT_EQ(rows.size(), 7u);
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

        // "show" hides the visible main window, and shows it again.
        auto main = app.window("main");
        EXPECT_TRUE(bus.click(rows[0].id));
        EXPECT_TRUE(eventually([&] { return !main->is_visible().value_or(true); }));
        EXPECT_TRUE(bus.click(rows[0].id));
        EXPECT_TRUE(eventually([&] { return main->is_visible().value_or(false); }));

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
        EXPECT_FALSE(app.window("main")->is_visible().value_or(true));
        {
            std::lock_guard lock(seen->mutex);
            EXPECT_EQ(seen->created, std::vector<bool>{true});
        }
        TrayBus bus;
        std::vector<MenuRow> rows;
        EXPECT_TRUE(eventually([&] {
            rows = bus.layout();
            return rows.size() == 7;
        }));
        if (rows.size() != 7) return 2;
        EXPECT_EQ(rows[2].toggle_state, 1);
        EXPECT_TRUE(bus.click(rows[2].id));
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(seen->mutex);
            return seen->toggled == 1;
        }));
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
        Call status;
        EXPECT_TRUE(eventually([&] {
            status = page.invoke("get_setup_status");
            return status.ok && status.value.is_object() && !status.value["error"].is_null();
        })) << status.value.dump();
        EXPECT_TRUE(status.value["error"].is_string());

        TrayBus bus;
        std::vector<MenuRow> rows;
        EXPECT_TRUE(eventually([&] {
            rows = bus.layout();
            return rows.size() == 7 && rows[4].label == "Status: erro ao iniciar";
        })) << (rows.size() == 7 ? rows[4].label : "no menu");
        return 0;
    }, /*services=*/true);
    EXPECT_EQ(code, 0);
}

TEST_F(AppGui, NotificationsReachTheDesktopNotificationService) {
    const int code = run_app_with_page({"--hidden"}, [](const desktop::AppHandle& app, Page& page) -> std::optional<int> {
        desktop::testing::FakeNotificationService service;
        app.run_on_main_wait([&] { service.start(); });

        Call shown = page.invoke("plugin:notification|notify", {{"title", "Zefo"}, {"body", "Tudo pronto."}});
        EXPECT_TRUE(shown.ok) << shown.value.dump();
        Call bare = page.invoke("plugin:notification|notify", {{"title", "Só o título"}});
        EXPECT_TRUE(bare.ok) << bare.value.dump();
        Call untitled = page.invoke("plugin:notification|notify", {{"body", "x"}});
        EXPECT_FALSE(untitled.ok);
        using Shown = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(service.shown(), (Shown{{"Zefo", "Tudo pronto."}, {"Só o título", ""}}));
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
            eventually([&] {
                app.run_on_main_wait([&] { desktop::testing::answer_file_choosers(accept, file); });
                got = page.eval("JSON.stringify(window.__dlg === undefined ? null : window.__dlg)");
                if (got.is_string()) got = json::parse(got.get<std::string>(), nullptr, false);
                return got.is_object();
            });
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
        app.run_on_main_wait([] { desktop::testing::close_windows_titled("Zefo"); });
        EXPECT_TRUE(eventually([&] { return !main->is_visible().value_or(true); }));
        EXPECT_TRUE(main->exists());
        EXPECT_TRUE(eventually([&] { return !main->is_webview_visible().value_or(true); }));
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
        EXPECT_TRUE(eventually([&] { return main->is_visible().value_or(false); }));
        return 0;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace zefo::app
