// Faults injected into the real application. The zefo-desktop executable
// runs with the stand-ins of the backend and the model engine (laid out as
// scripts/run does, in a folder of this test), and the test kills its
// processes in turn or quits it from the tray. The cases that must read or
// drive the page (a killed web process, a killed service's message, the data
// home on a full or read-only file system in a mount namespace of its own)
// run the product's own assembly, what the executable runs, inside this
// process. After each fault nothing of the process tree may be left behind,
// no child of the shell may stay a zombie, no file of the data home may be
// cut, and where the user needs to know, the status record says so.

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/test_support_real_shell.hpp"
#include "testing/http_server.hpp"
#include "platform/guard_restarts.hpp"
#include "platform/testdata/tiny_fs.hpp"

namespace zefo::app {
namespace {

class FaultInjection : public RealShellTest {};

// Whether `pid` has a handler for `signal` (SigCgt of its status).
bool catches(int pid, int signal) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

// The shell dies by a signal (SIGKILL, a crash, an abort): the services it
// started end with it, and so does what they started, even a helper that
// ignores SIGTERM and SIGHUP (the guard ends the services' process groups),
// and the guard ends too, starting no new shell (only the engine's abort at
// a content process's start is followed by one, see the cases at the end).
class KilledShell : public FaultInjection, public ::testing::WithParamInterface<int> {};

TEST_P(KilledShell, LeavesNothingBehindEvenAStubbornHelper) {
    const int signal = GetParam();
#if defined(__SANITIZE_THREAD__)
    // The web engine catches SIGSEGV in the shell; the thread sanitizer keeps
    // its own handler installed in the engine's place and, for a SIGSEGV sent
    // from outside, at times neither ends the process nor lets it die (the
    // shell went on running in 1 of 2 runs). The release build and the other
    // signals cover the guard here.
    if (signal == SIGSEGV) GTEST_SKIP() << "a SIGSEGV sent from outside does not reliably end a thread-sanitized shell";
#endif
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);  // the shell's crash writes no core file
    // The signal comes from outside: an address-sanitizer build must die of
    // it as the product does, not catch it and exit with its own status.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "handle_segv=0";
    platform::Child shell =
        start_shell({{"ZEFO_STANDIN_SPAWN_CHILD", "stubborn"}, {"ASAN_OPTIONS", asan_options}});
    ASSERT_TRUE(eventually([&] { return all_running(shell) && helpers_below(*shell.pid()).size() == 2; }, "the services, the pages and both helpers to start"))
        << "the services, their helpers or the pages did not start";
    ASSERT_EQ(ours_named("zefo-guard", dir_).size(), 1u) << "the shell runs without its guard";
    // The web engine catches SIGSEGV and SIGBUS in the shell from the first
    // script result on, as the shell runs most of its life: the signal must
    // end the shell then too. SIGBUS tells when (the shell's own SIGSEGV
    // handler is there from the start).
    ASSERT_TRUE(eventually([&] { return catches(*shell.pid(), SIGBUS); }, "the web engine's fault handlers in the shell"))
        << "the web engine did not put its fault handlers in place in the shell";
    const auto tree = record_tree(*shell.pid());
    ASSERT_EQ(::kill(*shell.pid(), signal), 0);
    const auto code = rt::block_on(shell.wait(), zefo::testing::scaled(10s));
    ASSERT_TRUE(code) << "the shell did not end on " << sigabbrev_np(signal);
    EXPECT_EQ(*code, 128 + signal);
    EXPECT_TRUE(eventually([&] { return nothing_left() && still_alive(tree).empty(); }, "nothing of the tree left after the shell's end"))
        << "outlived the shell: " << still_alive(tree);
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledShell, ::testing::Values(SIGKILL, SIGSEGV, SIGABRT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// The guard is killed with the shell, so nobody ends the stubborn helpers
// then: the next start's clean-up collects them by the run mark they carry,
// and leaves its own services' helpers alone.
TEST_F(FaultInjection, NextStartCollectsWhatAKilledShellAndGuardLeft) {
    platform::Child first = start_shell({{"ZEFO_STANDIN_SPAWN_CHILD", "stubborn"}});
    ASSERT_TRUE(eventually([&] { return all_running(first) && helpers_below(*first.pid()).size() == 2; }, "the first run's services, pages and helpers to start"))
        << "the services, their helpers or the pages did not start";
    const auto left = helpers_below(*first.pid());
    recorded_.insert(left.begin(), left.end());
    for (int guard : ours_named("zefo-guard", dir_)) ASSERT_EQ(::kill(guard, SIGKILL), 0);
    ASSERT_TRUE(first.kill());
    ASSERT_TRUE(rt::block_on(first.wait(), zefo::testing::scaled(10s))) << "the first shell did not end on SIGKILL";
    ASSERT_TRUE(eventually([&] { return ours_named("zefo-backend", dir_).empty() && ours_named("ollama", dir_).empty(); }, "the first run's services to end"))
        << "the services did not end with the shell";
    ASSERT_FALSE(still_alive(left).empty()) << "the helpers were expected to outlive shell and guard";

    platform::Child second = start_shell({{"ZEFO_STANDIN_SPAWN_CHILD", "stubborn"}});
    ASSERT_TRUE(eventually([&] { return all_running(second) && helpers_below(*second.pid()).size() == 2; }, "the second run's services, pages and helpers to start"))
        << "the second start did not reach its services";
    EXPECT_TRUE(eventually([&] { return still_alive(left).empty(); }, "the first run's helpers collected"))
        << "the next start left the earlier run's helpers: " << still_alive(left);
    EXPECT_EQ(helpers_below(*second.pid()).size(), 2u) << "the clean-up took the running services' helpers";
    quit_and_expect_nothing_left(second);
}

// The engine and the backend die by SIGKILL while the shell runs: their
// exits are collected at once, what each had started (a `sleep` of the
// stand-ins here, the engine's model runners in real life) ends with it, and
// the shell's quit leaves nothing.
TEST_F(FaultInjection, KilledServicesAreReapedWithWhatTheyStartedAndQuitLeavesNothing) {
    platform::Child shell = start_shell({{"ZEFO_STANDIN_SPAWN_CHILD", "1"}});
    const int shell_pid = *shell.pid();
    ASSERT_TRUE(eventually([&] { return all_running(shell) && helpers_below(shell_pid).size() == 2; }, "the services, the pages and both helpers to start"))
        << "the services, their helpers or the pages did not start";
    const auto tree = record_tree(shell_pid);
    for (const char* name : {"ollama", "zefo-backend"}) {
        const auto pids = ours_named(name, dir_);
        ASSERT_EQ(pids.size(), 1u) << name;
        std::map<int, ProcInfo> started;
        for (const auto& [pid, p] : tree)
            if (p.ppid == pids[0]) started[pid] = p;
        ASSERT_EQ(started.size(), 1u) << name;
        ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
        EXPECT_TRUE(eventually([&] { return ours_named(name, dir_).empty() && zombie_children(shell_pid).empty(); }, "the killed service reaped"))
            << name << " stayed a zombie of the shell";
        EXPECT_TRUE(eventually([&] { return still_alive(started).empty(); }, "every helper ended"))
            << "outlived the killed " << name << ": " << still_alive(started);
    }
    quit_and_expect_nothing_left(shell);
    EXPECT_TRUE(still_alive(tree).empty()) << "outlived the shell's quit: " << still_alive(tree);
}

// The web content processes (the main window's page and the widget's) die
// by SIGKILL once the pages have loaded, while scripts are being evaluated in
// the main window's page (as the shell's events to the page are): the shell
// stays up, new content processes take their place, and the main window
// shows its own page again, loaded afresh, which answers commands.
TEST_F(FaultInjection, KilledWebProcessesReloadThePagesAndTheShellStays) {
    const int code = run_product(dir_ / "home", [&](const desktop::AppHandle& app, testing::Page& main) {
        auto widget_window = app.window("widget");
        ASSERT_TRUE(widget_window.has_value());
        testing::Page widget(*widget_window);
        ASSERT_TRUE(testing::eventually([&] { return widget.gives("document.readyState", "complete"); },
                                        "the widget's page to load"));
        // The app's own page, loaded afresh.
        const std::string fresh =
            "document.readyState === 'complete' && location.protocol === 'zefo:' && window.__faultMark === undefined";
        main.run("window.__faultMark = 1");
        ASSERT_EQ(main.eval("window.__faultMark"), json(1));

        const std::set<int> before = web_processes_below(::getpid());
        ASSERT_FALSE(before.empty());
        std::atomic<bool> busy{true};
        std::thread events([&] {
            while (busy) {
                (void)main.window().eval_with_result("1");
                std::this_thread::sleep_for(2ms);
            }
        });
        for (int pid : before) EXPECT_EQ(::kill(pid, SIGKILL), 0);
        std::this_thread::sleep_for(2s);  // through the reload
        busy = false;
        events.join();

        EXPECT_TRUE(testing::eventually([&] { return main.gives(fresh + " && !!window.__ZEFO__", true); },
                                        "the main window's own page, loaded afresh"))
            << "the main window shows " << ::testing::PrintToString(main.eval("location.href"));
        EXPECT_TRUE(testing::resolves(main.invoke("get_setup_status")));
        const std::set<int> after = web_processes_below(::getpid());
        EXPECT_EQ(after.size(), before.size());
        EXPECT_TRUE(std::none_of(after.begin(), after.end(), [&](int pid) { return before.count(pid) > 0; }));
        EXPECT_TRUE(zombie_children(::getpid()).empty());
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(eventually([&] { return nothing_left(); }, "no service left after the quit")) << "a service outlived the shell's quit";
}

// Both pages hold about 160 MB (an array of strings) when their content
// processes are killed: each comes back as its own page, loaded afresh, and
// answers commands.
TEST_F(FaultInjection, KilledWebProcessesOfPagesHoldingMemoryComeBack) {
    const int code = run_product(dir_ / "home", [&](const desktop::AppHandle& app, testing::Page& main) {
        auto widget_window = app.window("widget");
        ASSERT_TRUE(widget_window.has_value());
        testing::Page widget(*widget_window);
        ASSERT_TRUE(widget.wait_loaded());
        // Filled in slices, so no single script runs for long on a busy machine.
        const std::string fill =
            "window.big = []; (function slice(i) { for (const end = i + 100000; i < end; ++i)"
            " window.big.push('x'.repeat(90) + i); if (i < 1600000) setTimeout(() => slice(i)); })(0); 0";
        for (testing::Page* page : {&main, &widget}) ASSERT_EQ(page->eval(fill), json(0));
        for (testing::Page* page : {&main, &widget})
            ASSERT_TRUE(eventually([&] { return page->gives("window.big.length", 1600000); },
                                   "the page to fill its memory"))
                << page->window().label() << " did not fill its memory";
        for (int pid : web_processes_below(::getpid())) EXPECT_EQ(::kill(pid, SIGKILL), 0);
        for (testing::Page* page : {&main, &widget}) {
            EXPECT_TRUE(testing::eventually(
                [&] {
                    return page->gives("window.big === undefined && location.protocol === 'zefo:' && !!window.__ZEFO__ && "
                                       "document.readyState === 'complete'",
                                       true);
                },
                "the page to come back, loaded afresh"))
                << page->window().label() << " shows " << ::testing::PrintToString(page->eval("location.href"));
            EXPECT_TRUE(testing::resolves(page->invoke("get_api_base"))) << page->window().label();
        }
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(eventually([&] { return nothing_left(); }, "no service left after the quit")) << "a service outlived the shell's quit";
}


// A service dies by SIGKILL at a moment the start-up depends on it: it is
// reaped at once, the user reads in the status record what went wrong and
// what to do, and the shell's quit leaves nothing.
struct ServiceFault {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    const char* service;                       // the process to kill
    std::function<bool(const json&)> moment;  // the status at which it is killed
    const char* field;                        // where the user reads the failure
    const char* message;                      // how that text begins
};

void PrintTo(const ServiceFault& fault, std::ostream* out) { *out << fault.name; }

class KilledService : public FaultInjection, public ::testing::WithParamInterface<ServiceFault> {};

TEST_P(KilledService, IsReportedToTheUserAndQuitLeavesNothing) {
    const ServiceFault& fault = GetParam();
    std::string not_reached;
    const int code = run_product(
        dir_ / "home",
        [&](const desktop::AppHandle&, testing::Page& page) {
            json status;
            ASSERT_TRUE(eventually(
                [&] {
                    status = setup_status(page);
                    return (fault.moment(status) && ours_named(fault.service, dir_).size() == 1) ||
                           status[fault.field].is_string();
                }, "the moment of the fault, or the failure in the status"))
                << status.dump();
            if (!fault.moment(status)) {
                not_reached = status.dump();  // e.g. not enough free disk for the model here
                return;
            }
            const auto pids = ours_named(fault.service, dir_);
            ASSERT_EQ(pids.size(), 1u);
            ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
            EXPECT_TRUE(eventually(
                [&] { return ours_named(fault.service, dir_).empty() && zombie_children(::getpid()).empty(); }, "the killed service reaped"))
                << "the killed service stayed a zombie";
            EXPECT_TRUE(eventually([&] { return (status = setup_status(page))[fault.field].is_string(); }, "the failure in the status record"))
                << status.dump();
            const std::string text = status[fault.field].is_string() ? status[fault.field].get<std::string>() : "";
            EXPECT_EQ(text.rfind(fault.message, 0), 0u) << text;
        },
        fault.env);
    if (!not_reached.empty()) GTEST_SKIP() << "the start-up did not reach the moment of the fault: " << not_reached;
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(eventually([&] { return nothing_left(); }, "no service left after the quit")) << "a service outlived the shell's quit";
}

INSTANTIATE_TEST_SUITE_P(
    Moments, KilledService,
    ::testing::Values(
        ServiceFault{"EngineDuringTheDownload",
                     {{"ZEFO_STANDIN_PULL_TOTAL", "2000000000"}, {"ZEFO_STANDIN_PULL_SPEED", "20000000"}},
                     "ollama",
                     [](const json& s) { return s.value("download_done", 0) > 0; },
                     "download_error",
                     "Não foi possível baixar o modelo de IA. Confira a internet. Saia do Zefo pelo ícone dele "
                     "(Sair do Zefo) e abra de novo para ele tentar outra vez."},
        // The backend answers its health check with 500 while it loads: the
        // start-up keeps waiting for it.
        ServiceFault{"BackendBeforeItIsReady",
                     {{"ZEFO_STANDIN_LOAD_MS", "600000"}, {"ZEFO_STANDIN_LOAD_STATUS", "500"}},
                     "zefo-backend",
                     [](const json& s) { return s.value("phase", "") == "server"; },
                     "error",
                     "O servidor do Zefo fechou antes de ficar pronto (código "}),
    [](const auto& info) { return std::string(info.param.name); });

// The user quits from the tray (the menu's quit entry clicked over D-Bus as
// a tray host does): the shell ends with 0 and its services with it.
TEST_F(FaultInjection, TrayQuitLeavesNothing) {
    platform::Child shell = start_shell();
    const int shell_pid = *shell.pid();
    ASSERT_TRUE(eventually([&] { return all_running(shell); }, "the services and the pages to start")) << "the services or the pages did not start";

    testing::TrayBus tray("com.zefo.desktop");
    std::vector<testing::MenuRow> rows;
    ASSERT_TRUE(eventually([&] { return !(rows = tray.layout()).empty(); }, "the tray menu on the bus")) << tray.last_error();
    const auto quit = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.label == "Sair do Zefo"; });
    ASSERT_NE(quit, rows.end());
    const auto tree = record_tree(shell_pid);
    ASSERT_TRUE(tray.click(quit->id)) << tray.last_error();

    const auto code = rt::block_on(shell.wait(), 60s);
    ASSERT_TRUE(code) << "the shell did not end after the tray's quit";
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(zombie_children(shell_pid).empty());
    EXPECT_TRUE(eventually([&] { return nothing_left() && still_alive(tree).empty(); }, "nothing of the tree left after the tray's quit"))
        << "outlived the tray's quit: " << still_alive(tree);
}

// The data home on a broken file system. Each case reruns itself inside a
// small tmpfs of its own mount namespace (tiny_fs), breaks it, and runs the
// product in this process with a custom inference server of the test's: the
// start-up's write of config.toml, and the commands that save the inference
// source, the WhatsApp alerts and the widget's look or need the support
// service's installation id, must each fail without cutting a file or
// leaving a temporary one, and the user reads why.

struct FileSystemFault {
    const char* name;
    std::function<void(const fs::path& mount)> apply;
    const char* reason;  // the system's text the errors carry
};

void PrintTo(const FileSystemFault& fault, std::ostream* out) { *out << fault.name; }

void fill(const fs::path& mount) { zefo::testing::fill_file_system(mount); }

void make_read_only(const fs::path& mount) {
    ASSERT_EQ(::mount(nullptr, mount.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << "remount read-only: " << std::strerror(errno);
}

// The small file system this case runs in; without one yet, the case runs
// again inside a fresh one and this answers nothing.
std::optional<fs::path> tiny_fs_or_rerun() {
    if (auto tiny = zefo::testing::tiny_fs_folder()) return tiny;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    zefo::testing::rerun_in_tiny_fs(std::string(info->test_suite_name()) + "." + info->name());
    return std::nullopt;
}

class DataHomeFault : public FaultInjection, public ::testing::WithParamInterface<FileSystemFault> {};

TEST_P(DataHomeFault, WritesFailClearlyAndKeepEveryFile) {
    const FileSystemFault& fault = GetParam();
    const auto tiny = tiny_fs_or_rerun();
    if (!tiny) return;

    // Any HTTP answer counts as a reached custom server.
    zefo::testing::HttpServer server([](const zefo::testing::Request&, zefo::testing::Connection& c) {
        c.respond(200, "OK", R"({"data":[]})", "Content-Type: application/json\r\n");
    });
    const std::string host = "http://127.0.0.1:" + std::to_string(server.port());
    const fs::path home = *tiny / "home";
    fs::create_directories(home);
    const std::map<std::string, std::string> before = {
        {"config.toml", "# the backend's settings\n[server.auth]\napi_key = \"k-previous\"\n"},
        {"inference.json", "{\n  \"kind\": \"custom\",\n  \"model\": \"m\",\n  \"host\": \"" + host +
                               "\",\n  \"engine\": \"lmstudio\"\n}\n"},
        {"whatsapp.json", R"({"alerts":true})"},
        {"widget.json", R"({"accent":"violeta","clean":false,"size":"m","visible":false})"},
    };
    for (const auto& [name, bytes] : before) write_bytes(home / name, bytes);
    fault.apply(*tiny);
    if (::testing::Test::HasFatalFailure()) return;

    const int code = run_product(home, [&](const desktop::AppHandle&, testing::Page& page) {
        // The start-up reached the server but could not record it.
        json status;
        EXPECT_TRUE(testing::eventually([&] {
            status = setup_status(page);
            return status.is_object() && status["error"].is_string();
        }, "the start-up's error in the status record")) << status.dump();
        const std::string error = status.value("error", json()).is_string() ? status["error"].get<std::string>() : "";
        EXPECT_EQ(error.rfind("Não foi possível salvar a configuração do seu servidor de IA.\n\nDetalhes técnicos:\n"
                              "Failed to write config.toml: ",
                              0),
                  0u)
            << error;
        EXPECT_NE(error.find(fault.reason), std::string::npos) << error;

        ZEFO_ASSERT_VALUE(const testing::Call source,
                          page.invoke("set_inference_source", {{"kind", "ollama"}, {"model", "x"}}));
        EXPECT_FALSE(source.ok);
        EXPECT_EQ(source.value.dump().find("Failed to save inference config: "), 1u) << source.value.dump();
        EXPECT_NE(source.value.dump().find(fault.reason), std::string::npos) << source.value.dump();

        ZEFO_ASSERT_VALUE(const testing::Call alerts, page.invoke("whatsapp_alerts", {{"enabled", false}}));
        EXPECT_FALSE(alerts.ok);
        EXPECT_NE(alerts.value.dump().find(fault.reason), std::string::npos) << alerts.value.dump();

        // The installation's id for the support service cannot be made:
        // nothing is sent, and the call says why.
        ZEFO_ASSERT_VALUE(const testing::Call order, page.invoke("update_order"));
        EXPECT_FALSE(order.ok);
        EXPECT_NE(order.value.dump().find(fault.reason), std::string::npos) << order.value.dump();

        // The widget's settings are best kept: the look is not saved, and
        // the page's call still ends.
        EXPECT_TRUE(testing::resolves(page.invoke("widget_look", {{"accent", "ambar"}})));
    });
    EXPECT_EQ(code, 0);

    std::map<std::string, std::string> after;
    for (const auto& e : fs::directory_iterator(home)) after[e.path().filename().string()] = read_bytes(e.path());
    EXPECT_EQ(after, before) << "a file was changed, cut or left behind";
    EXPECT_TRUE(nothing_left());
    EXPECT_TRUE(zombie_children(::getpid()).empty());
}

// The local engine's start-up on the broken data home: the model is
// downloaded and the services come up although the model choice cannot be
// saved (that save is best kept); inference.json keeps its bytes, and the
// quit ends the services.
TEST_P(DataHomeFault, StartUpStillReachesReadyAndKeepsTheInferenceFile) {
    const FileSystemFault& fault = GetParam();
    const auto tiny = tiny_fs_or_rerun();
    if (!tiny) return;
    const fs::path home = *tiny / "home";
    fs::create_directories(home);
    const std::string inference = "{\n  \"kind\": \"ollama\"\n}\n";
    write_bytes(home / "inference.json", inference);
    fault.apply(*tiny);
    if (::testing::Test::HasFatalFailure()) return;

    const int code = run_product(home, [&](const desktop::AppHandle&, testing::Page& page) {
        json status;
        EXPECT_TRUE(eventually(
            [&] {
                status = setup_status(page);
                return status.is_object() && ((status["phase"] == "ready" && status["model_ready"] == true) ||
                                              status["error"].is_string() || status["download_error"].is_string());
            }, "the start-up's end in the status record"))
            << status.dump();
        EXPECT_EQ(status.value("phase", ""), "ready") << status.dump();
        EXPECT_EQ(status.value("model_ready", false), true) << status.dump();
        EXPECT_TRUE(status["error"].is_null() && status["download_error"].is_null()) << status.dump();
        EXPECT_TRUE(services_running());
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_bytes(home / "inference.json"), inference);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"inference.json"}) << "a temporary file was left behind";
    EXPECT_TRUE(eventually([&] { return nothing_left(); }, "no service left after the quit")) << "a service outlived the shell's quit";
    EXPECT_TRUE(zombie_children(::getpid()).empty());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, DataHomeFault,
                         ::testing::Values(FileSystemFault{"Full", fill, "No space left on device (os error 28)"},
                                           FileSystemFault{"ReadOnly", make_read_only,
                                                           "Read-only file system (os error 30)"}),
                         [](const auto& info) { return std::string(info.param.name); });


// WebKitGTK aborts the shell when a content process dies before it has told
// the engine its id (see desktop_engine_early_kill_test). These cases run
// the shell as the real one runs, guard first, in a program of their own:
// this one, started again (by the case, then by the guard as the shell was
// started) with the filter that runs only this case.
TEST(ShellUnderTest, DISABLED_RunsTheProductUntilAskedToQuit) { run_shell_under_test(); }

// The guard ends the first run's services and starts the shell again: the
// new shell is the single instance on the session's bus, reaches ready with
// the stand-ins, both windows answer a command, it writes to the standard
// error the first had, and its quit leaves nothing.
TEST_F(FaultInjection, EngineAbortAtAContentProcessStartBringsTheShellBack) {
    platform::Child first = start_shell_under_test({{"ZEFO_STANDIN_SPAWN_CHILD", "stubborn"}});
    const int first_pid = *first.pid();
    json report;
    ASSERT_TRUE(eventually([&] { return (report = report_of(first_pid)).is_object(); }, "the first run to be ready"));
    expect_ready_and_answering(report);
    ASSERT_TRUE(services_running() && helpers_below(first_pid).size() == 2) << "the services or their helpers are not running";
    const auto tree = record_tree(first_pid);
    const std::string name = processes()[first_pid].name;
    ASSERT_TRUE(end_by_the_engines_abort(first));
    EXPECT_NE(shell_log().find("readPIDFromPeer: Unexpected short read"), std::string::npos);

    json second;
    ASSERT_TRUE(eventually([&] { return (second = report_of_another_than(first_pid)).is_object(); },
                           "the shell started again to be ready"));
    EXPECT_TRUE(still_alive(tree).empty()) << "left of the first run: " << still_alive(tree);
    expect_ready_and_answering(second);
    EXPECT_TRUE(second["restarts"].is_string() && second["restarts"].get<std::string>().find(',') == std::string::npos)
        << "the new shell does not carry its one restart: " << second["restarts"].dump();
    EXPECT_NE(shell_log().find("[guard] the shell was ended by WebKitGTK's abort at a content process's start; "
                               "started again as process "),
              std::string::npos);
    // Its tray is on the case's session bus, where the first shell's was.
    testing::TrayBus tray("com.zefo.desktop");
    EXPECT_TRUE(eventually([&] { return !tray.layout().empty(); }, "the new shell's tray menu on the bus")) << tray.last_error();
    const std::vector<int> running = ours_named("zefo-backend", dir_);
    ASSERT_EQ(running.size(), 1u);
    const int second_pid = *platform::parent_pid(running[0]);
    EXPECT_TRUE(report_of(second_pid).is_object()) << "the services do not belong to the new shell";
    EXPECT_EQ(processes()[second_pid].name, name) << "the new shell does not go by the first one's name";
    write_bytes(dir_ / ("quit-" + std::to_string(second_pid)), "");
    EXPECT_TRUE(eventually([&] { return nothing_left(); }, "nothing left after the new shell's quit"));
}

// A chain of restarts is bounded: a shell that was started again three
// times within ten minutes is not started again; the guard ends its
// services as for any end and says why.
TEST_F(FaultInjection, EngineAbortAfterThreeRecentRestartsIsNotRestarted) {
    const long long now = platform::boot_clock_seconds();
    const std::string recent = std::to_string(now - 300) + "," + std::to_string(now - 200) + "," + std::to_string(now - 100);
    platform::Child shell = start_shell_under_test({{platform::kEngineRestartsVariable, recent}});
    ASSERT_TRUE(eventually([&] { return report_of(*shell.pid()).is_object(); }, "the shell to be ready"));
    ASSERT_TRUE(services_running());
    const auto tree = record_tree(*shell.pid());
    ASSERT_TRUE(end_by_the_engines_abort(shell));
    const std::string refusal =
        "[guard] the shell was ended by WebKitGTK's abort at a content process's start; it is not started again: "
        "it was started again 3 times within the last 10 minutes already";
    EXPECT_TRUE(eventually([&] { return shell_log().find(refusal) != std::string::npos; }, "the guard's refusal"));
    EXPECT_TRUE(eventually([&] { return nothing_left() && still_alive(tree).empty(); }, "nothing left of the shell"))
        << "outlived the shell: " << still_alive(tree);
}

}  // namespace
}  // namespace zefo::app
