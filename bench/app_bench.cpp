// Application shell benchmark (run it inside a display, e.g.
//   tests/run-gui build/bench/app_bench [pairs] [idle-seconds] [idle-pairs]
//                                       [download-seconds] [download-pairs]):
//
// The shell is the product as it ships: `product_run_options()` (the widget,
// shown by default, the WhatsApp window's steps and every command), its
// start-up running against the stand-ins of the model engine and the backend.
// The baseline is a bare program showing the same two pages (the main page
// at 1280x800 and the widget's page in a borderless 368x368 window) in two
// bare WebKitGTK windows of one web context.
//
// 1. Start-up to first paint: alternately starts the shell and the bare
//    program, each as a fresh process, and takes the time from just before
//    the process is started to the main page's first contentful paint (Paint
//    Timing, read from the page). The ratio is the median of the pairs' own
//    ratios.
// 2. Idle CPU at "ready": starts the shell, whose start-up runs to "ready",
//    and beside it the bare program, whose main page gets a like record from
//    inside the page (the floor of the page's own work), and for information
//    the bare program answering that poll over a URI scheme of its own.
//    After a warm-up of 30 s (the start's last change has played: the widget
//    checks the backend every 15 s and its portrait breathes 4 s after a
//    change of state), measures the CPU time of the processes and of their
//    web-engine processes over the same idle period while the main page
//    polls (every 5 s once the record has settled), then their memory (RSS and USS, the pages no other
//    process shares). Each pair runs side by side; the ratios are the
//    medians of the pairs' own ratios.
// 3. CPU during the first-run model download: the same, with the stand-in
//    model engine streaming a slow pull (50 MB/s, a progress line every
//    100 ms) that lasts well past the measurement, so the shell is at
//    "ready" with the chat model still downloading and its main page shows
//    the progress, polled every 500 ms. The bare program's main page polls
//    its own URI scheme as well, which answers with a download record
//    advancing at the same speed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "app/product.hpp"
#include "app/run.hpp"
#include "config/embedded_files.hpp"
#include "desktop/bench_hooks.hpp"
#include "paired.hpp"
#include "runtime/runtime.hpp"
#include "services/startup_task.hpp"
#include "state/setup_status.hpp"
#include "widget/page_protocol.hpp"
#include "widget/settings.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double now_epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The first contentful paint as epoch milliseconds, or null while none.
constexpr const char* kPaintScript =
    "(function(){var p=performance.getEntriesByType('paint');"
    "var e=p.filter(function(x){return x.name==='first-contentful-paint';})[0]||p[0];"
    "return e?performance.timeOrigin+e.startTime:null;})()";

// ---- child: the shell ---------------------------------------------------------

// The page calls get_setup_status (the interface's poll) and the synchronous
// get_api_base alternately, each awaited; the bridge's probe times every call
// inside the shell, from the request's arrival to its answer handed back.
// Prints the percentiles and the report lines.
void bridge_round_trips(const zefo::desktop::AppHandle& app, zefo::desktop::Window& main) {
    constexpr int kCalls = 2000;
    struct Times {
        std::mutex m;
        std::map<std::string, std::vector<double>> us;
    };
    auto times = std::make_shared<Times>();
    zefo::desktop::testing::time_bridge(app, [times](const std::string& command,
                                                     std::chrono::steady_clock::duration d) {
        std::lock_guard lk(times->m);
        times->us[command].push_back(std::chrono::duration<double, std::micro>(d).count());
    });
    const std::string script =
        "window.__benchDone=false;(async function(){var z={invoke:window.zefoInvoke};"
        "for(var i=0;i<" + std::to_string(kCalls) + ";i++){await z.invoke('get_setup_status');"
        "await z.invoke('get_api_base');}window.__benchDone=true;})().catch(function(e){"
        "window.__benchDone=String(e);});";
    // The start-up may reach "ready" before the page has loaded.
    for (int i = 0; i < 300; ++i) {
        auto loaded = main.eval_with_result("typeof window.zefoInvoke==='function'");
        if (loaded && *loaded == "true") break;
        std::this_thread::sleep_for(100ms);
    }
    (void)main.eval(script);
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < end) {
        auto r = main.eval_with_result("window.__benchDone");
        if (r && *r != "false") {
            if (*r != "true") std::printf("  the page's calls failed: %s\n", r->c_str());
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    zefo::desktop::testing::time_bridge(app, nullptr);
    auto pct = [&](const std::string& command, double p) {
        std::lock_guard lk(times->m);
        auto v = times->us[command];
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
    };
    const double s50 = pct("get_setup_status", 0.5), s99 = pct("get_setup_status", 0.99);
    const double a50 = pct("get_api_base", 0.5), a99 = pct("get_api_base", 0.99);
    std::printf("bridge inside the shell, %d calls each (us): get_setup_status p50 %.1f p99 %.1f; "
                "get_api_base (synchronous) p50 %.1f p99 %.1f\n",
                kCalls, s50, s99, a50, a99);
    zefo::bench::report("in-shell poll get_setup_status, p50 per call", s50, a50, "us",
                        "<= 3x a synchronous command", a50 > 0 && s50 <= 3 * a50);
    zefo::bench::report("in-shell poll get_setup_status, p99 per call", s99, a99, "us", "-", true);
}

// A TCP port that was free a moment ago on 127.0.0.1.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// The slow pull of the download figure: its speed, and a size that lasts
// far longer than any run (the stand-in sends 90 % of it as one layer).
constexpr std::uint64_t kPullSpeed = 50'000'000;
constexpr std::uint64_t kPullTotal = 100'000'000'000;

// The shell's start-up runs against the stand-ins of the model engine and
// the backend (on ports of their own), which "download" the chosen model at
// once, so every run reaches "ready" as the product does on a ready machine;
// or, `slow_pull`, at kPullSpeed, so the run is at "ready" with the model
// still downloading, as on a first run.
void use_standins(bool slow_pull) {
    const fs::path standins = fs::path(ZEFO_TEST_BINARY_DIR) / "standins";
    // A folder of its own for the slow pull, which never ends: the other
    // runs' pulls leave the model installed in theirs.
    const fs::path models = fs::path(std::getenv("ZEFO_HOME")) / (slow_pull ? "models-never-pulled" : "models");
    zefo::services::StartupOptions startup;
    startup.engine_port = free_port();
    startup.first_backend_port = startup.last_backend_port = free_port();
    startup.private_mode = true;
    startup.find_engine = [standins](const std::string&) { return (standins / "ollama").string(); };
    startup.installed_backend = [standins]() -> std::optional<fs::path> { return standins / "zefo-backend"; };
    startup.memory_gb = [] { return std::optional<double>(16.0); };
    startup.run_cleanup = false;
    startup.engine_env = {{"OLLAMA_MODELS", models.string()}};
    if (slow_pull) {
        startup.engine_env.emplace_back("ZEFO_STANDIN_PULL_TOTAL", std::to_string(kPullTotal));
        startup.engine_env.emplace_back("ZEFO_STANDIN_PULL_SPEED", std::to_string(kPullSpeed));
        startup.engine_env.emplace_back("ZEFO_STANDIN_PULL_STEP", std::to_string(kPullSpeed / 10));
    }
    zefo::services::set_startup_options(startup);
}

// idle_seconds > 0: stay idle that long once settled; 0: time the bridge.
// downloading: the model is still being pulled meanwhile (use_standins).
int shell_child(int argc, char** argv, bool report_paint, int idle_seconds, bool downloading = false) {
    use_standins(downloading);
    // The product's own assembly, as main.cpp runs it.
    zefo::app::RunOptions options = zefo::app::product_run_options();
    std::thread prober;
    options.after_setup = [&](const zefo::desktop::AppHandle& app) {
        prober = std::thread([app, report_paint, idle_seconds, downloading] {
            auto main = app.window("main");
            if (!main) {
                app.exit(3);
                return;
            }
            if (report_paint) {
                const auto end = std::chrono::steady_clock::now() + 30s;
                while (std::chrono::steady_clock::now() < end) {
                    auto r = main->eval_with_result(kPaintScript);
                    if (r && *r != "null") {
                        std::printf("PAINT %s\n", r->c_str());
                        std::fflush(stdout);
                        break;
                    }
                    std::this_thread::sleep_for(5ms);
                }
                app.exit(0);
                return;
            }
            // Idle: once the start-up sequence has settled (at "ready"
            // unless it failed), say which and stay up.
            auto* status = app.state<zefo::state::SharedSetupStatus>();
            const auto end = std::chrono::steady_clock::now() + 60s;
            std::string phase = "unknown";
            while (status && std::chrono::steady_clock::now() < end) {
                auto settled = zefo::rt::block_on(
                    [](zefo::state::SharedSetupStatus s) -> zefo::rt::Task<std::string> {
                        auto g = co_await s.lock();
                        if (g->error) co_return "failed: " + *g->error;
                        co_return g->phase == "ready" ? std::string("ready") : std::string();
                    }(*status),
                    5s);
                if (settled && !settled->empty()) {
                    phase = *settled;
                    break;
                }
                std::this_thread::sleep_for(100ms);
            }
            for (auto& c : phase)
                if (c == '\n') c = ' ';
            std::printf("SETTLED %s\n", phase.c_str());
            std::fflush(stdout);
            if (idle_seconds > 0) {
                // The commands the pages call at rest, counted by name.
                struct Calls {
                    std::mutex m;
                    std::map<std::string, int> n;
                };
                auto calls = std::make_shared<Calls>();
                zefo::desktop::testing::time_bridge(
                    app, [calls](const std::string& command, std::chrono::steady_clock::duration) {
                        std::lock_guard lk(calls->m);
                        ++calls->n[command];
                    });
                std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
                zefo::desktop::testing::time_bridge(app, nullptr);
                {
                    std::lock_guard lk(calls->m);
                    std::string list;
                    for (const auto& [name, n] : calls->n)
                        list += (list.empty() ? "" : ", ") + name + " " + std::to_string(n);
                    std::printf("  commands the pages called at rest over %d s: %s\n", idle_seconds,
                                list.empty() ? "none" : list.c_str());
                }
                // What still moves on the pages at rest (each running
                // animation has the engine paint every frame).
                for (const char* label : {"main", "widget"}) {
                    auto w = app.window(label);
                    std::string moving = "-";
                    if (w) {
                        auto r = w->eval_with_result(
                            "document.getAnimations().map(function(a){return (a.animationName||'transition')+"
                            "' on '+(a.effect&&a.effect.target?a.effect.target.id||a.effect.target.className:'?');})"
                            ".join(', ')||'none'");
                        if (r) moving = *r;
                    }
                    std::printf("  running animations of the %s page at the end: %s\n", label, moving.c_str());
                }
                if (downloading && status) {
                    const auto now = status->snapshot();
                    std::printf("  the model download at the end: %.1f of %.1f GB%s\n", double(now->download_done) / 1e9,
                                double(now->download_total) / 1e9,
                                now->download_total > 0 ? "" : " (not under way: the figure is not of a download)");
                }
            } else {
                bridge_round_trips(app, *main);
            }
            app.exit(0);
        });
    };
    const int code = zefo::app::run(argc, argv, std::move(options));
    if (prober.joinable()) prober.join();
    return code;
}

// ---- child: a bare WebKitGTK window on the same page ---------------------------

struct Bare {
    const zefo::config::EmbeddedFiles* files;
    WebKitWebView* view;
};

const char* content_type_for(const std::string& path) {
    auto ends = [&](const char* s) { return path.size() >= std::strlen(s) && path.ends_with(s); };
    if (ends(".css")) return "text/css";
    if (ends(".js")) return "text/javascript";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    return "text/html";
}

void serve_bare(WebKitURISchemeRequest* request, gpointer data) {
    auto* bare = static_cast<Bare*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    auto body = bare->files->get(path);
    if (!body) body = bare->files->get("/index.html");
    auto* copy = new std::string(std::move(*body));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        copy->data(), static_cast<gssize>(copy->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "body", copy, [](gpointer p) { delete static_cast<std::string*>(p); });
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(copy->size()), content_type_for(path));
    g_object_unref(stream);
}

gboolean poll_paint(gpointer data) {
    auto* bare = static_cast<Bare*>(data);
    webkit_web_view_evaluate_javascript(
        bare->view, kPaintScript, -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value && jsc_value_is_number(value)) {
                std::printf("PAINT %.3f\n", jsc_value_to_double(value));
                std::fflush(stdout);
                gtk_main_quit();
            }
            if (value) g_object_unref(value);
        },
        nullptr);
    return G_SOURCE_CONTINUE;
}

void on_bare_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::printf("SETTLED ready\n");
    std::fflush(stdout);
}

// The widget's page in a borderless window of its own, as the shell shows
// it: the same boot object (no conversation, the default look) and a bridge
// that answers every message with null.
void open_bare_widget(WebKitWebContext* context) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Widget do Zefo");
    gtk_window_set_default_size(GTK_WINDOW(window), 368, 368);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    WebKitUserContentManager* scripts = webkit_user_content_manager_new();
    const std::string boot = zefo::widget::widget_boot_json("", 8000, zefo::widget::default_widget_settings(),
                                                            zefo::widget::widget_portrait_data_uri(),
                                                            nlohmann::json::array());
    const std::string source = "window.__ZEFO__={invoke:function(){return Promise.resolve(null);}};" +
                               zefo::widget::widget_boot_script(boot);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts, script);
    webkit_user_script_unref(script);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", scripts, nullptr));
    g_object_unref(scripts);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, "bare://localhost/widget.html");
    gtk_widget_show_all(window);
}

// The status record the bare program answers the main page's poll with, like
// the shell's at "ready".
constexpr const char* kReadyRecord =
    "{\"phase\":\"ready\",\"detail\":\"Tudo pronto.\",\"ollama_ready\":true,\"server_ready\":true,"
    "\"model_ready\":true,\"error\":null,\"source\":\"ollama\",\"download_done\":0,\"download_total\":0,"
    "\"download_eta_secs\":null,\"model\":\"qwen3.5:9b\",\"download_error\":null,\"ram_gb\":16.0}";

// The record the bare program's scheme answers with while the model
// downloads: the ready record with the download advanced at kPullSpeed since
// `start`, its time left with it, as the shell's is during a first run.
std::string downloading_record(std::chrono::steady_clock::time_point start) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t total = kPullTotal - kPullTotal / 10;
    const std::uint64_t done = std::min<std::uint64_t>(total, std::uint64_t(seconds * double(kPullSpeed)));
    nlohmann::json record = nlohmann::json::parse(kReadyRecord);
    record["model_ready"] = false;
    record["download_total"] = total;
    record["download_done"] = done;
    record["download_eta_secs"] = (total - done) / kPullSpeed;
    return record.dump();
}

// The bare program's own command scheme: every POST gets the ready record,
// or, with a start time as `data`, the record of a download under way.
void answer_bare_poll(WebKitURISchemeRequest* request, gpointer data) {
    const std::string record = data != nullptr
                                   ? downloading_record(*static_cast<const std::chrono::steady_clock::time_point*>(data))
                                   : std::string(kReadyRecord);
    GInputStream* stream = g_memory_input_stream_new_from_data(g_strndup(record.data(), record.size()),
                                                               static_cast<gssize>(record.size()), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(record.size()));
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// How the bare main page's status poll is answered.
enum class BarePoll {
    InPage,     // at rest, inside the page: the web engine's own floor
    OverScheme, // at rest, by the program over a URI scheme of its own, as a bridge must
    Downloading // over that scheme, with the model downloading at kPullSpeed
};

// The bare main page's bridge when it answers inside the page: the ready record.
std::string in_page_bridge() {
    return std::string("window.__ZEFO__={invoke:function(){return Promise.resolve(") + kReadyRecord + ");}};";
}

// windows: 2 = the main page and the widget's page, 1 = the main page only.
int bare_child(int argc, char** argv, int idle_seconds, int windows, BarePoll poll = BarePoll::InPage) {
    gtk_init(&argc, &argv);
    zefo::config::EmbeddedFiles files(zefo::config::interface_tables());
    Bare bare{&files, nullptr};
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", serve_bare, &bare, nullptr);
    static auto started = std::chrono::steady_clock::now();
    const bool over_scheme = poll != BarePoll::InPage;
    if (over_scheme) {
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bareipc");
        webkit_web_context_register_uri_scheme(context, "bareipc", answer_bare_poll,
                                               poll == BarePoll::Downloading ? &started : nullptr,
                                               nullptr);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Zefo");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    WebKitUserContentManager* scripts = webkit_user_content_manager_new();
    if (idle_seconds > 0) {
        // The idle baseline answers the page's status poll inside the page
        // with a record like the shell's at "ready", so the page renders as
        // in the shell and only the bridge is missing.
        const std::string source =
            !over_scheme
                ? in_page_bridge()
                : std::string("window.__ZEFO__={invoke:function(c){return fetch('bareipc://localhost/'+c,"
                              "{method:'POST',body:'{}'}).then(function(r){return r.json();});}};");
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(scripts, script);
        webkit_user_script_unref(script);
    }
    bare.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", scripts, nullptr));
    g_object_unref(scripts);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bare.view));
    webkit_web_view_load_uri(bare.view, "bare://localhost/index.html");
    gtk_widget_show_all(window);
    if (windows > 1) open_bare_widget(context);
    if (idle_seconds > 0) {
        g_signal_connect(bare.view, "load-changed", G_CALLBACK(on_bare_loaded), nullptr);
        g_timeout_add_seconds(static_cast<guint>(idle_seconds), [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, nullptr);
    } else {
        g_timeout_add(5, poll_paint, &bare);
    }
    gtk_main();
    return 0;
}

// ---- driver -------------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child start_child(const std::string& exe, const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return {};
    }
    return {pid, fds[0]};
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return out;
}

// Start -> first paint in ms, or nullopt.
std::optional<double> paint_time(const std::string& exe, const std::string& mode) {
    const double start = now_epoch_ms();
    Child c = start_child(exe, {"--child=" + mode});
    if (c.pid < 0) return std::nullopt;
    const std::string out = read_all(c.out);
    int status = 0;
    waitpid(c.pid, &status, 0);
    const auto at = out.find("PAINT ");
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(out.c_str() + at + 6, nullptr) - start;
}

// utime + stime of a process in clock ticks; 0 when gone.
unsigned long long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::istringstream rest(text.substr(close_paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return utime + stime;
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close_paren = text.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream rest(text.substr(close_paren + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

std::string comm_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Context switches of each thread of a process so far, by thread id
// (voluntary ones are a thread going to sleep: each is a wake-up later).
std::map<std::string, unsigned long long> context_switches(pid_t pid) {
    std::map<std::string, unsigned long long> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "status");
        std::string line;
        unsigned long long total = 0;
        while (std::getline(in, line)) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::stoull(line.substr(line.find(':') + 1));
        }
        out[task.path().filename()] = total;
    }
    return out;
}

// Switches between two readings; a thread that started meanwhile counts whole.
unsigned long long switches_between(const std::map<std::string, unsigned long long>& before,
                                    const std::map<std::string, unsigned long long>& after) {
    unsigned long long total = 0;
    for (const auto& [tid, n] : after) {
        auto it = before.find(tid);
        total += it == before.end() ? n : n - std::min(n, it->second);
    }
    return total;
}

// Resident memory of a process from /proc/<pid>/smaps_rollup, in MiB: all
// its resident pages (RSS) and those no other process shares (USS).
struct Memory {
    double rss = 0, uss = 0;
};

Memory memory_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Memory m;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        double kib = 0;
        if (!(fields >> key >> kib)) continue;  // the first line names the range
        if (key == "Rss:") m.rss += kib / 1024;
        if (key == "Private_Clean:" || key == "Private_Dirty:") m.uss += kib / 1024;
    }
    return m;
}

struct Idle {
    std::string settled;  // "ready", or how the start-up ended
    double switches = 0;  // the process's context switches per second
    double self = 0;      // % of one core
    double children = 0;  // % of one core, the web-engine children together
    int child_count = 0;
    Memory memory;        // the process and its web-engine children together
};

// Starts one child per mode at once, waits for each one's "SETTLED" line and
// the warm-up, then measures the CPU time of each child and of its web-engine
// children over the same `seconds`, so both see the same machine load, and
// then their memory.
std::vector<Idle> idle_cpu(const std::string& exe, const std::vector<std::string>& modes, int seconds) {
    const int warm_up = 30;
    struct Run {
        Child c;
        std::vector<pid_t> kids;
        unsigned long long self0 = 0, kids0 = 0;
        std::map<std::string, unsigned long long> switches0;
        Idle out;
    };
    std::vector<Run> runs;
    // Each child ends by itself a little after the measurement (the shell's
    // start-up takes a few seconds more than the bare page's load).
    for (const auto& mode : modes)
        runs.push_back(Run{start_child(exe, {"--child=" + mode, std::to_string(warm_up + seconds + 20)}), {}, 0, 0, {}, {}});
    for (auto& r : runs) {
        std::string line;
        char ch;
        while (read(r.c.out, &ch, 1) == 1 && ch != '\n') line += ch;
        r.out.settled = line.starts_with("SETTLED ") ? line.substr(8) : "no report";
    }
    std::this_thread::sleep_for(std::chrono::seconds(warm_up));
    auto sum = [](const std::vector<pid_t>& pids) {
        unsigned long long t = 0;
        for (pid_t k : pids) t += cpu_ticks(k);
        return t;
    };
    for (auto& r : runs) {
        // Only the web engine's processes: the shell's services are children too.
        for (pid_t k : children_of(r.c.pid))
            if (comm_of(k).starts_with("WebKit")) r.kids.push_back(k);
        r.self0 = cpu_ticks(r.c.pid);
        r.switches0 = context_switches(r.c.pid);
        r.kids0 = sum(r.kids);
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::vector<Idle> out;
    for (auto& r : runs) {
        const unsigned long long self1 = cpu_ticks(r.c.pid), kids1 = sum(r.kids);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        r.out.self = 100.0 * static_cast<double>(self1 - r.self0) / hz / secs;
        r.out.switches = static_cast<double>(switches_between(r.switches0, context_switches(r.c.pid))) / secs;
        r.out.children = 100.0 * static_cast<double>(kids1 - r.kids0) / hz / secs;
        r.out.child_count = static_cast<int>(r.kids.size());
        std::vector<pid_t> all = r.kids;
        all.push_back(r.c.pid);
        for (pid_t p : all) {
            const Memory m = memory_of(p);
            r.out.memory.rss += m.rss;
            r.out.memory.uss += m.uss;
        }
    }
    for (auto& r : runs) {
        // The child's own lines after the measurement, shown as they are.
        std::istringstream rest(read_all(r.c.out));
        for (std::string line; std::getline(rest, line);)
            if (line.starts_with("  ")) std::printf("%s\n", line.c_str());
        int status = 0;
        waitpid(r.c.pid, &status, 0);
        out.push_back(r.out);
    }
    return out;
}

void print_runs(const char* name, const std::vector<double>& v) {
    std::printf("  %s:", name);
    for (double t : v) std::printf(" %.0f", t);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child=shell") == 0) return shell_child(1, argv, true, 0);
    if (argc > 1 && std::strcmp(argv[1], "--child=bare") == 0) return bare_child(1, argv, 0, 2);
    if (argc > 1 && std::strcmp(argv[1], "--child=bare-one") == 0) return bare_child(1, argv, 0, 1);
    if (argc > 2 && std::strcmp(argv[1], "--child=bare-idle") == 0)
        return bare_child(1, argv, std::atoi(argv[2]), 2);
    if (argc > 2 && std::strcmp(argv[1], "--child=bare-scheme-idle") == 0)
        return bare_child(1, argv, std::atoi(argv[2]), 2, BarePoll::OverScheme);
    if (argc > 2 && std::strcmp(argv[1], "--child=bare-download") == 0)
        return bare_child(1, argv, std::atoi(argv[2]), 2, BarePoll::Downloading);
    if (argc > 2 && std::strcmp(argv[1], "--child=idle") == 0) return shell_child(1, argv, false, std::atoi(argv[2]));
    if (argc > 2 && std::strcmp(argv[1], "--child=download") == 0)
        return shell_child(1, argv, false, std::atoi(argv[2]), true);
    if (argc > 1 && std::strcmp(argv[1], "--child=bridge") == 0) return shell_child(1, argv, false, 0);

    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const int idle_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
    const int idle_pairs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const int download_seconds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 30;
    const int download_pairs = argc > 5 ? std::max(1, std::atoi(argv[5])) : idle_pairs;
    const std::string exe = fs::read_symlink("/proc/self/exe");

    // A data home of its own, so the shell's start-up reads no user files.
    const fs::path home = fs::temp_directory_path() / ("zefo-app-bench-" + std::to_string(getpid()));
    fs::create_directories(home);
    setenv("ZEFO_HOME", home.c_str(), 1);

    // Each round starts the shell, the bare program with both pages and the
    // bare program with the main page alone, in turn.
    using zefo::bench::median;
    using zefo::bench::Paired;
    Paired paint, paint_one;
    (void)paint_time(exe, "bare");  // warm the file cache of each once
    (void)paint_time(exe, "shell");
    for (int i = 0; i < rounds; ++i) {
        auto s = paint_time(exe, "shell");
        auto b = paint_time(exe, "bare");
        auto o = paint_time(exe, "bare-one");
        if (s && b) paint.add(*s, *b);
        if (s && o) paint_one.add(*s, *o);
    }
    std::printf("start -> first paint of the main page, %d rounds: shell %.1f ms, bare (two windows) %.1f ms, "
                "bare (main page alone) %.1f ms; median of the pairs' ratios %.3f and %.3f\n",
                rounds, median(paint.ours), median(paint.base), median(paint_one.base), paint.ratio(),
                paint_one.ratio());
    print_runs("shell runs", paint.ours);
    print_runs("bare runs (two windows)", paint.base);
    print_runs("bare runs (main page alone)", paint_one.base);
    zefo::bench::report_paired("start -> first paint", paint, "ms", "<= 1.1x bare WebKitGTK, two windows",
                               paint.ratio() > 0 && paint.ratio() <= 1.1);
    zefo::bench::report_paired("start -> first paint, against the main page alone", paint_one, "ms", "-", true);

    // The status poll through the bridge, timed inside the shell.
    {
        Child c = start_child(exe, {"--child=bridge"});
        const std::string out = c.pid < 0 ? std::string() : read_all(c.out);
        int status = 0;
        if (c.pid >= 0) waitpid(c.pid, &status, 0);
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (!line.starts_with("SETTLED")) std::printf("%s\n", line.c_str());
        if (out.find("SETTLED ready") == std::string::npos) std::printf("  the shell did not reach \"ready\"\n");
        std::fflush(stdout);
    }

    // Idle CPU while the main page polls get_setup_status (every 5 s at rest),
    // against the same two pages in the bare program whose poll is answered
    // inside the page with a like record: the web engine's own floor. Beside
    // them, for information, the bare program answering the same poll over a
    // URI scheme of its own: what any bridge of a page to its program costs
    // the engine at the same rate. The three run side by side over the
    // same seconds, `idle_pairs` times.
    Paired total, self, kids, switches, rss, uss, over_scheme;
    for (int i = 0; i < idle_pairs; ++i) {
        const auto all = idle_cpu(exe, {"idle", "bare-idle", "bare-scheme-idle"}, idle_seconds);
        const Idle& s = all[0];
        const Idle& b = all[1];
        const Idle& c = all[2];
        std::printf("idle over %d s at \"%s\", %% of one core: shell process %.3f (its %d web-engine processes "
                    "%.3f); bare WebKitGTK process %.3f (its %d web-engine processes %.3f); bare answering the "
                    "poll over a scheme %.3f (web-engine processes %.3f); memory RSS/USS MiB: shell %.0f/%.0f, "
                    "bare %.0f/%.0f\n",
                    idle_seconds, s.settled.c_str(), s.self, s.child_count, s.children, b.self, b.child_count,
                    b.children, c.self, c.children, s.memory.rss, s.memory.uss, b.memory.rss, b.memory.uss);
        if (s.settled != "ready") std::printf("  the shell's start-up did not reach \"ready\": %s\n", s.settled.c_str());
        total.add(s.self + s.children, b.self + b.children);
        over_scheme.add(s.self + s.children, c.self + c.children);
        self.add(s.self, b.self);
        kids.add(s.children, b.children);
        switches.add(s.switches, b.switches);
        rss.add(s.memory.rss, b.memory.rss);
        uss.add(s.memory.uss, b.memory.uss);
    }
    const std::string over = "over " + std::to_string(idle_seconds) + " s";
    using zefo::bench::report_paired;
    report_paired("idle CPU at ready, shell and web processes, % of a core, " + over, total, "%",
                  "< 1 % and <= 1.2x bare", total.ours_median() < 1.0 && total.ratio() <= 1.2);
    report_paired("idle CPU at ready, shell and web processes, against a bare program answering the poll over a "
                  "scheme, " + over, over_scheme, "%", "-", true);
    report_paired("idle CPU at ready, shell process, % of a core, " + over, self, "%", "-", true);
    report_paired("idle CPU at ready, web-engine processes, % of a core, " + over, kids, "%", "-", true);
    // Each poll's round trip over the bridge wakes the main thread and
    // the engine's IPC threads.
    report_paired("idle at ready, shell process context switches per second, " + over, switches, "/s", "-", true);
    report_paired("memory at ready, shell and web processes, RSS", rss, "MiB", "<= 1.2x bare", rss.ratio() <= 1.2);
    report_paired("memory at ready, shell and web processes, USS", uss, "MiB", "<= 1.2x bare", uss.ratio() <= 1.2);

    // CPU during the model download, against the bare program showing the
    // same pages and answering the same poll over a scheme of its own with a
    // record that advances as fast. The page renders the progress at each
    // poll on both sides; what the shell adds is its command bridge's checks
    // and reading the engine's pull stream.
    Paired downloading, downloading_web, downloading_switches;
    for (int i = 0; i < download_pairs; ++i) {
        const auto both = idle_cpu(exe, {"download", "bare-download"}, download_seconds);
        const Idle& s = both[0];
        const Idle& b = both[1];
        std::printf("during the model download over %d s at \"%s\", %% of one core: shell process %.3f (its %d "
                    "web-engine processes %.3f, %.0f context switches/s); bare WebKitGTK process %.3f (its %d "
                    "web-engine processes %.3f)\n",
                    download_seconds, s.settled.c_str(), s.self, s.child_count, s.children, s.switches, b.self,
                    b.child_count, b.children);
        downloading.add(s.self + s.children, b.self + b.children);
        downloading_web.add(s.children, b.children);
        downloading_switches.add(s.switches, b.switches);
    }
    // The target: the download lasts many minutes, so a small share of a
    // core whatever the machine (an endless pulse of the status dot cost
    // 15 %), and at most the idle row's margin over the bare program, which
    // renders the same progress at the same polls and answers them over its
    // own scheme; the shell's extra is reading the engine's ten progress
    // lines a second (the web processes alone are the next row). On a
    // machine where the bare program itself takes 2 % an absolute 2 % could
    // not be met by anything showing these pages.
    const std::string during = "over " + std::to_string(download_seconds) + " s";
    report_paired("CPU during the model download, shell and web processes, % of a core, " + during, downloading, "%",
                  "< 5 % and <= 1.2x bare", downloading.ours_median() < 5.0 && downloading.ratio() <= 1.2);
    report_paired("CPU during the model download, web-engine processes, % of a core, " + during, downloading_web,
                  "%", "-", true);
    report_paired("during the model download, shell process context switches per second, " + during,
                  downloading_switches, "/s", "-", true);
    fs::remove_all(home);
    return 0;
}
