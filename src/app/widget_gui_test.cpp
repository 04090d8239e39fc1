// End-to-end cases of the desktop widget, each in its own Xvfb display and
// D-Bus session: the real application with the widget is assembled in this
// process and driven through its widget page, its main page and its tray
// menu over D-Bus.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/test_support.hpp"
#include "app/run.hpp"
#include "app/widget_wiring.hpp"
#include "bridge/commands.hpp"
#include "platform/loopback.hpp"
#include "services/startup_task.hpp"
#include "state/backend_port.hpp"
#include "state/private_mode.hpp"
#include "state/setup_status.hpp"
#include "testing/http_server.hpp"
#include "widget/cells.hpp"
#include "widget/commands.hpp"
#include "widget/conversation.hpp"
#include "widget/messages.hpp"
#include "widget/page_protocol.hpp"
#include "widget/settings.hpp"
#include "widget/window.hpp"
#include "widget/workers.hpp"

namespace zefo::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace zefo::app::testing;
using zefo::testing::HttpServer;

// Set in the child that plays the second start of the restart case.
constexpr const char* kRestartPhase = "ZEFO_WIDGET_TEST_RESTART";

class WidgetGui : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* home = std::getenv(kRestartPhase)) {
            home_ = home;  // the parent's folders, left in place for this child
            owns_home_ = false;
            return;
        }
        home_ = fs::temp_directory_path() / ("zefo-widget-gui-" + std::to_string(::getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_ / "data");
        fs::create_directories(home_ / "resources");
        ::setenv("ZEFO_HOME", (home_ / "data").c_str(), 1);
        ::unsetenv("ZEFO_API_KEY");
    }
    void TearDown() override {
        if (owns_home_) fs::remove_all(home_);
    }

    void write(const std::string& name, const std::string& text) {
        std::ofstream(home_ / "data" / name, std::ios::binary) << text;
    }
    std::string read(const std::string& name) {
        std::ifstream in(home_ / "data" / name, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // Runs the application with the widget; `probe` runs on a thread of its
    // own once the setup hook is done and returns the exit code to end with.
    int run_app(std::vector<std::string> args, std::function<int(const desktop::AppHandle&)> probe,
                bool services = false, WidgetSteps steps = widget_steps()) {
        RunOptions options;
        options.steps.widget = std::move(steps);
        options.steps.add_commands.push_back(
            [this](CommandTable& table) { widget::add_widget_commands(table, widget_message_steps(reporter_)); });
        options.resource_dir = [dir = home_ / "resources"](const desktop::AppHandle&)
            -> Expected<fs::path> { return dir; };
        options.start_background_tasks = services;
        return run_app_driven(std::move(args), std::move(options), std::move(probe));
    }

    fs::path home_;
    bool owns_home_ = true;
    widget::SupportReporter reporter_;  // none unless a case sets one
};

// The page of a window once it has loaded (and, for the widget, defined its
// object).
std::optional<Page> loaded_page(const desktop::AppHandle& app, const std::string& label) {
    std::optional<desktop::Window> window;
    if (!eventually([&] { return (window = app.window(label)).has_value(); }, "the window `" + label + "` to exist"))
        return std::nullopt;
    Page page(*window);
    if (!page.wait_loaded()) return std::nullopt;
    if (label == "widget" &&
        !eventually([&] { return page.gives("typeof window.zefoWidget === 'object'", true); }, "the widget page's object"))
        return std::nullopt;
    return page;
}

// The widget page's state, or an empty object when the page gave none.
json page_state(Page& page) {
    const Expected<json> s = page.eval("JSON.stringify(window.zefoWidget.state())");
    const json state = s && s->is_string() ? json::parse(s->get<std::string>(), nullptr, false) : json();
    return state.is_object() ? state : json::object();
}

bool has_position(const desktop::Window& w, int x, int y) {
    auto p = w.outer_position();
    return p && p->x == x && p->y == y;
}

bool has_inner_size(const desktop::Window& w, int width, int height) {
    auto s = w.inner_size();
    return s && s->width == width && s->height == height;
}

// The window is built hidden from widget.json and the conversation file, the
// boot object reaches the page byte for byte, and the page's messages move,
// resize and store; a message from another window is ignored.
TEST_F(WidgetGui, BootObjectReachesThePageAndPageMessagesActOnTheWindow) {
    write("widget.json", R"({"accent":"violeta","size":"m","visible":false,"x":100.4,"y":120.5})");
    const std::string conversation = R"([{"content":"<b>oi</b> & \"tchau\"","role":"user","ts":5}])";
    write("widget-conversation.json", conversation);
    ::setenv("ZEFO_API_KEY", "k\"1</script>", 1);

    const int code = run_app({}, [&](const desktop::AppHandle& app) {
        auto page = loaded_page(app, "widget");
        if (!page) return 2;
        desktop::Window& w = page->window();
        EXPECT_FALSE(w.is_visible().value_or(true));
        EXPECT_EQ(w.title().value_or(""), "Widget do Zefo");
        EXPECT_TRUE(has_inner_size(w, 368, 184));
        EXPECT_TRUE(has_position(w, 100, 121));

        const std::string boot = widget::widget_boot_json("k\"1</script>", 8000, widget::load_widget_settings(),
                                                          widget::widget_portrait_data_uri(), json::parse(conversation));
        EXPECT_EQ(boot.find('<'), std::string::npos);
        EXPECT_EQ(page->eval("JSON.stringify(window.__ZEFO_WIDGET_BOOT__)"), json(json::parse(boot).dump()));
        json state = page_state(*page);
        EXPECT_EQ(state["accent"], "violeta");
        EXPECT_EQ(state["size"], "m");
        EXPECT_EQ(state["messages"].size(), 1u);
        EXPECT_EQ(page->eval("document.querySelectorAll('#messages li').length"), json(1));
        EXPECT_EQ(page->eval("document.getElementById('portrait').naturalWidth"), json(256));

        auto main = loaded_page(app, "main");
        if (!main) return 3;
        EXPECT_TRUE(resolves(main->invoke("show_widget")));
        EXPECT_TRUE(eventually([&] { return w.is_visible().value_or(false); }, "the widget to show"));

        EXPECT_TRUE(resolves(page->invoke("widget_message", {{"msg", "size:M"}})));  // anything but "m" is large
        EXPECT_TRUE(eventually([&] { return has_inner_size(w, 368, 368); }, "the widget to grow to 368 x 368"));
        EXPECT_EQ(widget::load_widget_settings().size, "l");
        EXPECT_TRUE(resolves(page->invoke("widget_message", {{"msg", "size: m "}})));
        EXPECT_TRUE(eventually([&] { return has_inner_size(w, 368, 184); }, "the widget to shrink to 368 x 184"));
        EXPECT_TRUE(resolves(page->invoke("widget_message", {{"msg", "size:l"}})));
        EXPECT_TRUE(eventually([&] { return has_inner_size(w, 368, 368); }, "the widget to grow to 368 x 368"));

        EXPECT_TRUE(resolves(page->invoke("widget_message", {{"msg", "drag: 10 , -5.4 "}})));
        EXPECT_TRUE(eventually([&] { return has_position(w, 110, 116); }, "the widget to move to 110, 116"));
        for (const char* bad : {"drag:1,2,3", "drag:1", "drag:1e400,0", "drag:NaN,0", "bogus"})
            EXPECT_TRUE(resolves(page->invoke("widget_message", {{"msg", bad}})));
        EXPECT_TRUE(resolves(page->invoke("widget_message", {{"msg", "dragend"}})));
        EXPECT_TRUE(eventually([&] {
            auto s = widget::load_widget_settings();
            return s.x == 110.0 && s.y == 116.0;
        }, "the dragged place in widget.json")) << read("widget.json");
        EXPECT_TRUE(has_position(w, 110, 116));

        // The page's own drag: pointer deltas on its top bar, then the end.
        page->run("(function () { var bar = document.getElementById('bar');"
                   "function ev(type, x, y) { bar.dispatchEvent(new PointerEvent(type, {bubbles: true, button: 0,"
                   "  pointerId: 7, screenX: x, screenY: y})); }"
                   "ev('pointerdown', 200, 200); ev('pointermove', 215, 190); ev('pointermove', 230, 191);"
                   "ev('pointerup', 230, 191); })()");
        EXPECT_TRUE(eventually([&] {
            auto s = widget::load_widget_settings();
            return s.x == 140.0 && s.y == 107.0;
        }, "the page's drag in widget.json")) << read("widget.json");
        EXPECT_TRUE(has_position(w, 140, 107));

        // The main page is not heard: its "size:m" and "hide" change nothing.
        EXPECT_TRUE(resolves(main->invoke("widget_message", {{"msg", "size:m"}})));
        EXPECT_TRUE(resolves(main->invoke("widget_message", {{"msg", "hide"}})));
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(w.is_visible().value_or(false));
        EXPECT_TRUE(has_inner_size(w, 368, 368));
        EXPECT_TRUE(rejects(page->invoke("widget_message", json::object())));  // msg is required

        // A 60 KB save and a deeply nested one: the first is stored whole, the
        // second is refused and leaves the file as it was.
        page->run("window.__big = 'save:' + JSON.stringify([{role: 'user', content: 'x'.repeat(60 * 1024), ts: 1}]);"
                  "window.__ZEFO__.invoke('widget_message', {msg: window.__big});");
        EXPECT_TRUE(eventually([&] { return read("widget-conversation.json").size() > 60u * 1024; }, "the 60 KB conversation on disk"));
        const std::string before = read("widget-conversation.json");
        EXPECT_TRUE(resolves(page->invoke("widget_message", {{"msg", "save:" + std::string(100000, '[')}})));
        EXPECT_TRUE(resolves(page->invoke("widget_message", {{"msg", "save:" + std::string(100000, '[') +
                                                                         std::string(100000, ']')}})));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(read("widget-conversation.json"), before);
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// The tray's entry, the commands and the event keep widget.json, the check
// mark and the main page in step.
TEST_F(WidgetGui, TrayToggleAndCommandsKeepFileMarkAndEventInStep) {
    write("widget.json", R"({"visible":false})");
    const int code = run_app({}, [&](const desktop::AppHandle& app) {
        auto main = loaded_page(app, "main");
        auto widget = loaded_page(app, "widget");
        if (!main || !widget) return 2;
        main->run("window.__seen = []; window.__listening = false; window.__ZEFO__.event.listen('widget-visibility', "
                   "function (e) { window.__seen.push(e.payload); }).then(function () { window.__listening = true; });");
        EXPECT_TRUE(eventually([&] { return main->gives("window.__listening", true); }, "the main page's event listener"));
        EXPECT_EQ(main->invoke("widget_status"), resolved(json::parse(R"({"available":true,"visible":false})")));

        TrayBus bus;
        std::vector<MenuRow> rows;
        EXPECT_TRUE(eventually([&] { return (rows = bus.layout()).size() == 7; }, "the tray menu's seven rows on the bus"));
        if (rows.size() != 7) return 3;
        EXPECT_EQ(rows[2].label, "Widget na mesa");
        EXPECT_EQ(rows[2].toggle_state, 0);
        desktop::Window& w = widget->window();

        for (bool shown : {true, false}) {
            EXPECT_TRUE(bus.click(rows[2].id));
            EXPECT_TRUE(eventually([&] { return w.is_visible().value_or(!shown) == shown; }, "the widget's visibility after the tray click"));
            EXPECT_TRUE(eventually([&] {
                auto now = bus.layout();
                return now.size() == 7 && now[2].toggle_state == (shown ? 1 : 0);
            }, "the tray's check mark to follow"));
            EXPECT_TRUE(eventually([&] { return widget::load_widget_settings().visible == shown; }, "widget.json's visible to follow"));
            EXPECT_TRUE(eventually([&] { const Expected<json> seen = main->eval("JSON.stringify(window.__seen)");
                                          return seen && seen->is_string() &&
                                                 seen->get<std::string>().size() > (shown ? 2u : 7u); }, "the main page to hear the visibility event"));
        }
        EXPECT_EQ(main->eval("JSON.stringify(window.__seen)"), json("[true,false]"));

        EXPECT_TRUE(resolves(main->invoke("toggle_widget")));
        EXPECT_TRUE(eventually([&] { return w.is_visible().value_or(false); }, "the widget to show"));
        EXPECT_TRUE(eventually([&] {
            return main->invoke("widget_status") == resolved(json::parse(R"({"available":true,"visible":true})"));
        }, "widget_status to say visible"));
        EXPECT_TRUE(resolves(main->invoke("hide_widget")));
        EXPECT_TRUE(eventually([&] { return !w.is_visible().value_or(true); }, "the widget to hide"));
        EXPECT_TRUE(eventually([&] {
            return read("widget.json") == R"({"accent":"ciano","clean":false,"size":"l","visible":false})";
        }, "widget.json after hide_widget")) << read("widget.json");

        EXPECT_TRUE(resolves(main->invoke("widget_look", {{"accent", "ambar"}, {"clean", true}})));
        EXPECT_TRUE(eventually([&] {
            json s = page_state(*widget);
            return s["accent"] == "ambar" && s["clean"] == true;
        }, "the new look in the widget page"));
        const Expected<Call> bad = main->invoke("widget_look", {{"accent", 5}, {"clean", "yes"}});
        EXPECT_TRUE(rejects(bad));
        EXPECT_TRUE(bad && bad->value.dump().find("`accent`") != std::string::npos) << ::testing::PrintToString(bad);
        EXPECT_EQ(widget::load_widget_settings().accent, "ambar");
        // The page's approvals count becomes the tray icon's tooltip.
        EXPECT_EQ(bus.title(), "Zefo");
        for (auto [msg, want] : {std::pair("approvals: +2 ", "Zefo: 2 aprovações pendentes"),
                                 std::pair("approvals:1", "Zefo: 1 aprovação pendente"),
                                 std::pair("approvals:99999999999999999999", "Zefo: 1 aprovação pendente"),
                                 std::pair("approvals:-4", "Zefo")}) {
            EXPECT_TRUE(resolves(widget->invoke("widget_message", {{"msg", msg}})));
            EXPECT_TRUE(eventually([&, want = want] { return bus.title() == want; }, "the tray icon's tooltip")) << msg << ": " << bus.title();
        }
        EXPECT_EQ(main->invoke("get_overlay_conversation"), resolved("[]"));
        EXPECT_EQ(main->invoke("toggle_overlay"), resolved(nullptr));
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// When the setup hook did not turn the widget on, enable_widget_once does
// it once: the window is built (shown, as widget.json says by default) and
// the tray entry moves to the second place.
TEST_F(WidgetGui, EnableOnceBuildsTheWindowOnceAndMovesTheTrayEntry) {
    WidgetSteps steps = widget_steps();
    steps.create_window = nullptr;  // the setup hook leaves the widget off
    const int code = run_app({}, [&](const desktop::AppHandle& app) {
        EXPECT_FALSE(widget::widget_enabled().load());
        EXPECT_FALSE(app.window("widget").has_value());
        std::thread other([app] { widget::enable_widget_once(app); });
        widget::enable_widget_once(app);
        other.join();
        auto page = loaded_page(app, "widget");
        if (!page) return 2;
        EXPECT_TRUE(eventually([&] { return page->window().is_visible().value_or(false); }, "the widget to show"));
        TrayBus bus;
        EXPECT_TRUE(eventually([&] {
            auto rows = bus.layout();
            return rows.size() == 7 && rows[1].label == "Widget na mesa" && rows[1].toggle_state == 1;
        }, "the tray entry to move to the second place, checked"));
        EXPECT_TRUE(eventually([&] { return read("widget.json").find("\"visible\":true") != std::string::npos; }, "widget.json to say visible"));
        widget::enable_widget_once(app);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(app.windows().size(), 2u);  // main and widget, built once
        return 0;
    }, false, std::move(steps));
    EXPECT_EQ(code, 0);
}

// "size:m" shrinks a widget built large at once, also after the main window
// was hidden and brought back by the page's "open".
TEST_F(WidgetGui, SizeMessageShrinksAWidgetBuiltLarge) {
    write("widget.json", R"({"visible":true})");
    const int code = run_app({}, [&](const desktop::AppHandle& app) {
        auto page = loaded_page(app, "widget");
        auto main = app.window("main");
        if (!page || !main) return 2;
        desktop::Window& w = page->window();
        EXPECT_TRUE(eventually([&] { return w.is_visible().value_or(false) && has_inner_size(w, 368, 368); },
                               "the widget to show at 368 x 368"));
        EXPECT_TRUE(main->hide());
        EXPECT_TRUE(resolves(page->invoke("widget_message", {{"msg", "open"}})));
        EXPECT_TRUE(eventually([&] { return main->is_visible().value_or(false); }, "the main window to come back"));
        EXPECT_TRUE(resolves(page->invoke("widget_message", {{"msg", "size:m"}})));
        EXPECT_TRUE(eventually([&] { return has_inner_size(w, 368, 184); }, "the widget to shrink to 368 x 184"));
        EXPECT_EQ(widget::load_widget_settings().size, "m");
        EXPECT_TRUE(resolves(page->invoke("widget_message", {{"msg", "size:l"}})));
        EXPECT_TRUE(eventually([&] { return has_inner_size(w, 368, 368); }, "the widget to grow to 368 x 368"));
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// Without a saved place the widget goes to the work area's corner moved by
// 20 x the desktop's scaling: 25 at 120 DPI (1.25).
TEST_F(WidgetGui, NewWindowIsPlacedByTheDesktopScaling) {
    write("widget.json", R"({"visible":true})");
    WidgetSteps steps = widget_steps();
    steps.create_window = [create = steps.create_window](const desktop::AppHandle& app, bool show) {
        desktop::testing::set_desktop_dpi(120);
        create(app, show);
    };
    const int code = run_app({}, [&](const desktop::AppHandle& app) {
        auto page = loaded_page(app, "widget");
        if (!page) return 2;
        EXPECT_TRUE(eventually([&] { return has_position(page->window(), 25, 25); }, "the widget at 25, 25"));
        return 0;
    }, false, std::move(steps));
    EXPECT_EQ(code, 0);
}

// A port change pushes the server call (port and key) into the page, and a
// reload keeps them.
TEST_F(WidgetGui, PortChangePushesTheServerIntoThePage) {
    ::setenv("ZEFO_API_KEY", "k1", 1);
    const int code = run_app({"--widget=show"}, [&](const desktop::AppHandle& app) {
        auto widget = loaded_page(app, "widget");
        if (!widget) return 2;
        EXPECT_TRUE(eventually([&] { return page_state(*widget)["server"] == json::parse(R"({"port":8000,"key":"k1"})"); }, "the first server push"));
        // The port changes as the start-up changes it: the shell's events hear it.
        state::ShellEvents* events = app.state<state::SharedShellEvents>()->get();
        ::setenv("ZEFO_API_KEY", "k\"2", 1);
        state::set_backend_port(8123, events);
        EXPECT_TRUE(eventually([&] {
            return page_state(*widget)["server"] == json::parse(R"({"port":8123,"key":"k\"2"})");
        }, "the new port and key in the page")) << page_state(*widget).dump();
        EXPECT_EQ(widget->eval("JSON.parse(sessionStorage.getItem('zefo-widget-server')).port"), json(8123));

        // Two quick port changes: two whole pushes, one after the other.
        widget->run("window.__calls = []; ['setServer', 'setAccent', 'setClean'].forEach(function (name) {"
                     "  var f = window.zefoWidget[name]; window.zefoWidget[name] = function () {"
                     "    window.__calls.push(name + (name === 'setServer' ? arguments[0] : ''));"
                     "    return f.apply(this, arguments); }; });");
        state::set_backend_port(8124, events);
        state::set_backend_port(8125, events);
        // Each push sends the port of its own moment: the first may already see the second change.
        const json both = json::parse(R"(["setServer8124","setAccent","setClean","setServer8125","setAccent","setClean"])");
        const json swapped = json::parse(R"(["setServer8125","setAccent","setClean","setServer8125","setAccent","setClean"])");
        json calls;
        EXPECT_TRUE(eventually([&] {
            const Expected<json> text = widget->eval("JSON.stringify(window.__calls)");
            calls = text && text->is_string() ? json::parse(text->get<std::string>(), nullptr, false) : json();
            return calls.is_array() && calls.size() >= 6;
        }, "the page's six recorded pushes"));
        EXPECT_TRUE(calls == both || calls == swapped) << calls.dump();
        state::set_backend_port(8123, events);
        EXPECT_TRUE(eventually([&] { return page_state(*widget)["server"]["port"] == 8123; }, "the port back at 8123"));
        EXPECT_TRUE(widget->window().reload());
        EXPECT_TRUE(widget->wait_loaded());
        EXPECT_TRUE(eventually([&] {
            return page_state(*widget)["server"] == json::parse(R"({"port":8123,"key":"k\"2"})");
        }, "the server kept across the reload"));
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// A loopback port that nothing uses now, from a random place of a high range.
std::uint16_t unused_port() {
    static std::mt19937 rng(std::random_device{}());
    for (;;) {
        const auto port = static_cast<std::uint16_t>(20000 + rng() % 20000);
        if (!platform::try_bind_loopback(port)) return port;
    }
}

// In private mode the page gets the key only once the start-up sequence has
// reached "ready": the boot object carries none, and the push at the end of
// the run gives the port and the generated key. The stand-ins play the
// services on ports of their own.
TEST_F(WidgetGui, ReadyPushesThePrivateKeyIntoThePage) {
    fs::create_directories(home_ / "resources" / "backend");
    fs::copy_file(fs::path(ZEFO_TEST_BINARY_DIR) / "standins" / "zefo-backend",
                  home_ / "resources" / "backend" / "zefo-backend");
    services::StartupOptions startup;
    startup.engine_port = unused_port();
    startup.first_backend_port = startup.last_backend_port = unused_port();
    startup.run_cleanup = false;
    startup.find_engine = [](const std::string&) {
        return (fs::path(ZEFO_TEST_BINARY_DIR) / "standins" / "ollama").string();
    };
    startup.memory_gb = [] { return std::optional<double>(16.0); };
    startup.cloud_keys = [] { return services::EnvPairs{}; };
    startup.engine_env = {{"OLLAMA_MODELS", (home_ / "models").string()}};
    startup.ready_limit = 20s;
    const std::uint16_t port = startup.first_backend_port;
    services::set_startup_options(startup);

    const int code = run_app({"--widget=show"}, [&](const desktop::AppHandle& app) {
        auto widget = loaded_page(app, "widget");
        if (!widget) return 2;
        EXPECT_TRUE(state::private_mode());
        EXPECT_EQ(widget->eval("window.__ZEFO_WIDGET_BOOT__.apiKey"), json(""));
        const json want = {{"port", port}, {"key", state::generated_api_key()}};
        EXPECT_TRUE(eventually([&] { return page_state(*widget)["server"] == want; }, "the private key pushed once ready")) << page_state(*widget).dump();
        EXPECT_TRUE(eventually([&] { return page_state(*widget)["health"] == "ok"; }, "the page's health check to pass"));
        return 0;
    }, /*services=*/true);
    EXPECT_EQ(code, 0);
}

// The page counts the backend healthy only for a 2xx status it could read:
// an error status, or an answer the cross-origin rules hide from it, is an
// error, whatever the status behind it.
TEST_F(WidgetGui, HealthCheckCountsOnlyAReadableSuccess) {
    struct Case {
        int status;
        bool readable;  // the answer lets any origin read it
        const char* health;
    };
    // Neighbours differ, so each wait sees the new answer, not the last.
    const std::vector<Case> cases = {
        {503, true, "error"}, {200, true, "ok"}, {500, false, "error"}, {204, true, "ok"}, {200, false, "error"},
    };
    std::atomic<std::size_t> current{0};
    zefo::testing::HttpServer backend([&](const zefo::testing::Request&, zefo::testing::Connection& c) {
        const Case& k = cases[current.load()];
        c.respond(k.status, zefo::testing::reason_phrase(k.status), "",
                  k.readable ? "Access-Control-Allow-Origin: *\r\n" : "");
    });

    const int code = run_app({"--widget=show"}, [&](const desktop::AppHandle& app) {
        auto widget = loaded_page(app, "widget");
        if (!widget) return 2;
        state::set_backend_port(backend.port(), app.state<state::SharedShellEvents>()->get());
        EXPECT_TRUE(eventually([&] { return page_state(*widget)["server"]["port"] == backend.port(); },
                               "the test backend's port in the page"));
        for (std::size_t i = 0; i < cases.size(); ++i) {
            current = i;
            widget->run("window.zefoWidget.onShow()");
            const std::string what = "health \"" + std::string(cases[i].health) + "\" for status " +
                                     std::to_string(cases[i].status) + (cases[i].readable ? "" : " hidden from the page");
            EXPECT_TRUE(eventually([&] { return page_state(*widget)["health"] == cases[i].health; }, what));
        }
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// Health checks overlap when a new port arrives while one still waits: the
// answer of the older check, coming last, must not replace the newer one's.
TEST_F(WidgetGui, ALateHealthAnswerDoesNotReplaceANewerCheck) {
    std::atomic<bool> asked{false}, answered{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const auto readable = "Access-Control-Allow-Origin: *\r\n";
    // The old address answers its health check "error", but only when let go.
    HttpServer old_backend([&](const zefo::testing::Request& r, zefo::testing::Connection& c) {
        const bool health = r.path == "/health";
        if (health) {
            asked = true;
            released.wait_for(60s);
        }
        c.respond(503, zefo::testing::reason_phrase(503), "", readable);
        if (health) answered = true;
    });
    HttpServer new_backend([&](const zefo::testing::Request&, zefo::testing::Connection& c) {
        c.respond(200, zefo::testing::reason_phrase(200), "", readable);
    });

    const int code = run_app({"--widget=show"}, [&](const desktop::AppHandle& app) {
        auto widget = loaded_page(app, "widget");
        if (!widget) return 2;
        auto* events = app.state<state::SharedShellEvents>()->get();
        state::set_backend_port(old_backend.port(), events);
        EXPECT_TRUE(eventually([&] { return asked.load(); }, "the page to check the old address"));
        state::set_backend_port(new_backend.port(), events);
        EXPECT_TRUE(eventually([&] { return page_state(*widget)["health"] == "ok"; }, "the new address found healthy"));
        release.set_value();
        EXPECT_TRUE(eventually([&] { return answered.load(); }, "the old address to answer"));
        // The old answer reaches the page before the answer to a request made after it.
        EXPECT_EQ(widget->run_script("await fetch('http://127.0.0.1:" + std::to_string(old_backend.port()) +
                                     "/after', {cache: 'no-store'}); return 0;"),
                  json(0));
        EXPECT_EQ(page_state(*widget)["health"], "ok");
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// Start-up runs that end in an error: the model engine never answers. Each
// run looks its executable up through `find_engine`.
void set_failing_startup(std::function<std::string(const std::string&)> find_engine) {
    services::StartupOptions startup;
    startup.engine_port = 1;  // nothing listens there
    startup.engine_wait = std::chrono::milliseconds(500);
    startup.run_cleanup = false;
    startup.find_engine = std::move(find_engine);
    services::set_startup_options(startup);
}

// "boot" after a failed start runs the start-up sequence again, once for two
// quick messages; "support:" without a reporter answers supportSent(false).
TEST_F(WidgetGui, BootAfterAFailedStartRunsTheStartupOnce) {
    static std::atomic<int> runs{0};
    set_failing_startup([](const std::string&) {
        ++runs;
        std::this_thread::sleep_for(1s);  // a run long enough for the second "boot" to meet it
        return std::string("/nonexistent/ollama");
    });

    const int code = run_app({}, [&](const desktop::AppHandle& app) {
        auto widget = loaded_page(app, "widget");
        auto main = loaded_page(app, "main");
        if (!widget || !main) return 2;
        auto failed = [&] {
            const Expected<Call> status = main->invoke("get_setup_status");
            return status && status->ok && status->value.is_object() && status->value["error"].is_string();
        };
        EXPECT_TRUE(eventually(failed, "the failed start-up in get_setup_status"));
        EXPECT_EQ(runs.load(), 1);

        widget->run("window.__ZEFO__.invoke('widget_message', {msg: 'boot'});"
                     "window.__ZEFO__.invoke('widget_message', {msg: 'boot'});");
        EXPECT_TRUE(eventually([&] { return runs.load() == 2; }, "the second start-up run"));
        EXPECT_TRUE(eventually(failed, "the second run to fail too"));
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(runs.load(), 2);

        // The page's notice offers support when its health check finds no backend.
        EXPECT_TRUE(eventually([&] { return page_state(*widget)["health"] == "down"; }, "the page's health check to find no backend"));
        widget->run("document.getElementById('notice-support').click()");
        EXPECT_TRUE(eventually([&] { return page_state(*widget)["support"] == "failed"; }, "the support notice's failure"));
        return 0;
    }, /*services=*/true);
    EXPECT_EQ(code, 0);
}

// The portrait breathes when something happens and then rests: no endless
// animation keeps the engine painting while the widget sits shown.
TEST_F(WidgetGui, PortraitAnimatesOnlyAfterSomethingHappens) {
    const int code = run_app({"--widget=show"}, [&](const desktop::AppHandle& app) {
        auto widget = loaded_page(app, "widget");
        if (!widget) return 2;
        const std::string running = "document.getAnimations().length";
        const std::string endless =
            "document.getAnimations().some(function (a) {"
            "  return a.effect.getComputedTiming().iterations === Infinity; })";
        EXPECT_TRUE(eventually([&] { return page_state(*widget)["health"] != ""; }, "the widget to know the backend's health"));
        EXPECT_TRUE(widget->gives(endless, false));
        EXPECT_TRUE(eventually([&] { return widget->gives(running, 0); }, "the portrait to rest"));

        // A message of the user wakes it up, once.
        EXPECT_TRUE(widget->eval("document.getElementById('text').value = 'oi';"
                                 "document.getElementById('send').click(); 0"));
        EXPECT_TRUE(widget->gives(running, 1));
        EXPECT_TRUE(widget->gives(endless, false));
        EXPECT_TRUE(eventually([&] { return widget->gives(running, 0); }, "the portrait to rest after the message"));
        return 0;
    });
    EXPECT_EQ(code, 0);
}

rt::Task<int> show_error(state::SharedSetupStatus status, std::string text) {
    auto s = co_await status.lock();
    s->error = std::move(text);
    co_return 0;
}

// "boot" while a start is under way changes nothing: the record keeps what it
// shows (here an error, as at the end of a failing run) and no second run
// starts; once the run has ended, "boot" starts the next one.
TEST_F(WidgetGui, BootDuringARunningStartKeepsTheStatus) {
    static std::atomic<int> runs{0};
    static std::atomic<bool> hold{true};
    set_failing_startup([](const std::string&) {
        ++runs;
        for (int i = 0; hold && i < 3000; ++i) std::this_thread::sleep_for(10ms);
        return std::string("/nonexistent/ollama");
    });

    const int code = run_app({}, [&](const desktop::AppHandle& app) {
        auto widget = loaded_page(app, "widget");
        auto* status = app.state<state::SharedSetupStatus>();
        if (!widget || !status) return 2;
        EXPECT_TRUE(eventually([&] { return runs.load() == 1; }, "the first start-up run"));
        EXPECT_TRUE(rt::block_on(show_error(*status, "falhou"), 10s));
        const std::string phase = status->snapshot()->phase;

        EXPECT_TRUE(resolves(widget->invoke("widget_message", {{"msg", "boot"}})));
        std::this_thread::sleep_for(1s);
        auto now = status->snapshot();
        EXPECT_EQ(now->error.value_or("none"), "falhou");
        EXPECT_EQ(now->phase, phase);
        EXPECT_EQ(runs.load(), 1);

        hold = false;
        EXPECT_TRUE(eventually([&] {
            auto s = status->snapshot();
            return !services::startup_run_active() && s->error && *s->error != "falhou";
        }, "the held run to end with its own error"));
        EXPECT_TRUE(resolves(widget->invoke("widget_message", {{"msg", "boot"}})));
        EXPECT_TRUE(eventually([&] { return runs.load() == 2; }, "the second start-up run"));
        EXPECT_TRUE(eventually([&] { return !widget::widget_boot_in_progress().load(); }, "the boot to finish"));
        return 0;
    }, /*services=*/true);
    EXPECT_EQ(code, 0);
}

// A support service that takes the connection and never answers: the shell's
// report (with the product's request time-out of 20 s) still ends, as failed,
// before the page's own 20 s wait does.
TEST_F(WidgetGui, SupportReportAnswersThePageWithinItsWait) {
    HttpServer silent_server([](const zefo::testing::Request&, zefo::testing::Connection& c) { c.wait_peer_closed(60s); });
    bridge::SupportSettings silent;
    silent.base_url = silent_server.origin();
    ASSERT_GE(silent.timeout, std::chrono::milliseconds(20s));
    reporter_ = bridge::widget_support_reporter(silent);

    const int code = run_app({}, [&](const desktop::AppHandle& app) {
        auto widget = loaded_page(app, "widget");
        if (!widget) return 2;
        widget->run("(function () { var w = window.zefoWidget, sent = w.supportSent, t0 = performance.now();"
                    "w.supportSent = function (ok) { window.__sent = {ok: ok, after: performance.now() - t0};"
                    "  return sent(ok); };"
                    "window.__ZEFO__.invoke('widget_message', {msg: 'support:sem resposta'}); })()");
        EXPECT_TRUE(eventually([&] { return widget->gives("window.__sent !== undefined", true); },
                               "the shell to tell the page the report's outcome"));
        EXPECT_EQ(widget->eval("window.__sent.ok"), json(false));
        const Expected<json> after = widget->eval("window.__sent.after");
        EXPECT_TRUE(after && after->is_number() && after->get<double>() < 20000.0)
            << ::testing::PrintToString(after) << ": the page had given up by itself";
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// The page sends a large "save:" and, without waiting for it, "save:[]":
// whatever the size (up to the save cap) and however soon the second
// follows, the file ends as the last message sent.
TEST_F(WidgetGui, TheLastSaveSentIsTheOneKept) {
    // `bytes` of conversation, in messages within the per-message cap.
    auto conversation_of = [](std::size_t bytes) {
        json messages = json::array();
        for (std::size_t left = bytes, i = 0; left > 0; ++i) {
            const std::size_t n = std::min<std::size_t>(left, 60 * 1024);
            messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(n, 'x')}, {"ts", i}});
            left -= n;
        }
        return messages.dump();
    };
    const std::size_t sizes[] = {70 * 1024, 300 * 1024, 1000 * 1024, widget::kMaxSavePayloadBytes - 16 * 1024};

    const int code = run_app({}, [&](const desktop::AppHandle& app) {
        auto widget = loaded_page(app, "widget");
        if (!widget) return 2;
        auto settled = [&] { return widget::wait_workers_idle(int(zefo::testing::wait_budget().count())); };
        for (const std::size_t size : sizes) {
            const std::string payload = conversation_of(size);
            EXPECT_LE(payload.size(), widget::kMaxSavePayloadBytes);
            widget->run("window.__big = " + json("save:" + payload).dump() + ";");
            // Alone, the large save is kept: what follows tests the order, not a refusal.
            EXPECT_EQ(widget->run_script("return await call('widget_message', {msg: window.__big});"),
                      json({{"ok", true}, {"v", nullptr}}));
            EXPECT_TRUE(settled());
            EXPECT_GT(read("widget-conversation.json").size(), 60u * 1024) << size;
            for (const int gap_ms : {0, 20}) {
                for (int round = 0; round < 5; ++round) {
                    const Expected<json> sent = widget->run_script(
                        "const first = call('widget_message', {msg: window.__big});"
                        "await new Promise((r) => setTimeout(r, " + std::to_string(gap_ms) + "));"
                        "const second = call('widget_message', {msg: 'save:[]'});"
                        "return [await first, await second];");
                    EXPECT_EQ(sent, json::parse(R"([{"ok":true,"v":null},{"ok":true,"v":null}])"));
                    EXPECT_TRUE(settled());
                    const std::string stored = read("widget-conversation.json");
                    EXPECT_TRUE(stored == "[]") << "a save of " << payload.size() << " bytes, then [] " << gap_ms
                                                << " ms later, round " << round << ": the file holds "
                                                << stored.size() << " bytes, not []";
                }
            }
        }
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// "save:" survives a restart of the application: the second start (a child
// process of this test program) shows the saved messages.
TEST_F(WidgetGui, SavedConversationSurvivesARestart) {
    const json saved = json::parse(R"([{"content":"primeira","role":"user","ts":1},
                                       {"content":"segunda ação","role":"assistant","ts":2}])");
    int code = run_app({"--widget=show"}, [&](const desktop::AppHandle& app) {
        auto widget = loaded_page(app, "widget");
        if (!widget) return 2;
        EXPECT_TRUE(resolves(widget->invoke("widget_message", {{"msg", "save:" + saved.dump()}})));
        EXPECT_TRUE(eventually([&] { return read("widget-conversation.json") == saved.dump(); }, "the saved conversation on disk"));
        return 0;
    });
    ASSERT_EQ(code, 0);

    owns_home_ = false;  // the child uses the folders; removed below
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv(kRestartPhase, home_.c_str(), 1);
        ::execl("/proc/self/exe", "widget_gui_test", "--gtest_also_run_disabled_tests",
                "--gtest_filter=WidgetGui.DISABLED_SecondStartShowsTheSavedConversation", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::remove_all(home_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Only run by the case above, as the restarted application.
TEST_F(WidgetGui, DISABLED_SecondStartShowsTheSavedConversation) {
    ASSERT_NE(std::getenv(kRestartPhase), nullptr);
    const int code = run_app({}, [&](const desktop::AppHandle& app) {
        auto widget = loaded_page(app, "widget");
        if (!widget) return 2;
        EXPECT_EQ(page_state(*widget)["messages"].size(), 2u);
        EXPECT_EQ(widget->eval("document.querySelectorAll('#messages li')[1].textContent"), json("segunda ação"));
        return 0;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace zefo::app
