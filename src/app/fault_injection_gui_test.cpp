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
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/test_support.hpp"
#include "app/product.hpp"
#include "app/shell_guard.hpp"
#include "testing/http_server.hpp"
#include "platform/guard_restarts.hpp"
#include "platform/process.hpp"
#include "platform/processes.hpp"
#include "platform/testdata/tiny_fs.hpp"
#include "runtime/runtime.hpp"

namespace zefo::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using zefo::testing::eventually;

struct ProcInfo {
    int ppid = 0;
    char state = 0;
    std::string name;
    unsigned long long start = 0;  // start time after boot: a reused id shows a later one
};

std::map<int, ProcInfo> processes() {
    std::map<int, ProcInfo> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string id = e.path().filename();
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        // Read through the stream: a process that ends between the open and
        // the read fails it with ESRCH, which the buffer itself would throw.
        std::ifstream in(e.path() / "stat");
        std::ostringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        const auto open = s.find('('), close = s.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        ProcInfo p;
        p.name = s.substr(open + 1, close - open - 1);
        std::istringstream rest(s.substr(close + 2));
        rest >> p.state >> p.ppid;
        std::string skipped;
        for (int field = 5; field < 22; ++field) rest >> skipped;
        rest >> p.start;
        out[std::stoi(id)] = p;
    }
    return out;
}

// The live processes called `name` whose executable lies under `folder`.
std::vector<int> ours_named(const std::string& name, const fs::path& folder) {
    std::vector<int> out;
    for (const auto& [pid, p] : processes()) {
        if (p.name != name || p.state == 'Z') continue;
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (!ec && exe.string().rfind(folder.string(), 0) == 0) out.push_back(pid);
    }
    return out;
}

// Whether `pid` has a handler for `signal` (SigCgt of its status).
bool catches(int pid, int signal) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

std::vector<int> zombie_children(int parent) {
    std::vector<int> out;
    for (const auto& [pid, p] : processes())
        if (p.ppid == parent && p.state == 'Z') out.push_back(pid);
    return out;
}

// Every live process below `root` in the process tree.
std::map<int, ProcInfo> tree_below(int root) {
    const auto all = processes();
    std::set<int> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, p] : all)
            if (tree.count(p.ppid) && tree.insert(pid).second) grew = true;
    }
    std::map<int, ProcInfo> out;
    for (const auto& [pid, p] : all)
        if (pid != root && tree.count(pid) && p.state != 'Z') out[pid] = p;
    return out;
}

// The live web content processes below `root` (the engine may start them
// through a sandbox launcher).
std::set<int> web_processes_below(int root) {
    std::set<int> out;
    for (const auto& [pid, p] : tree_below(root))
        // The kernel keeps 15 characters of "WebKitWebProcess".
        if (p.name.rfind("WebKitWebProces", 0) == 0) out.insert(pid);
    return out;
}

// The services' helpers (`sleep` of the stand-ins) below `root`.
std::map<int, ProcInfo> helpers_below(int root) {
    std::map<int, ProcInfo> out;
    for (const auto& [pid, p] : tree_below(root))
        if (p.name == "sleep") out[pid] = p;
    return out;
}

// Those of `tree` that still live (a zombie counts as ended: its parent is
// gone or will collect it), named for a failure message.
std::string still_alive(const std::map<int, ProcInfo>& tree) {
    const auto now = processes();
    std::string out;
    for (const auto& [pid, p] : tree) {
        const auto it = now.find(pid);
        if (it != now.end() && it->second.state != 'Z' && it->second.start == p.start)
            out += p.name + " (" + std::to_string(pid) + ") ";
    }
    return out;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// The status record as the page reads it; null when the page gave none.
json setup_status(testing::Page& page) {
    const Expected<testing::Call> call = page.invoke("get_setup_status");
    if (!call) return json();
    return call->value.is_string() ? json::parse(call->value.get<std::string>(), nullptr, false) : call->value;
}

// Names the case's folder for the shells under test.
constexpr const char* kShellFolderVariable = "ZEFO_TEST_SHELL_FOLDER";

class FaultInjection : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zefo-faults-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "app" / "backend");
        fs::create_directories(dir_ / "engine");
        fs::create_directories(dir_ / "home");
        const fs::path build = ZEFO_TEST_BINARY_DIR;
        // Copies, so the services' executables lie in this test's folder.
        fs::copy_file(build / "src" / "app" / "zefo-desktop", dir_ / "app" / "zefo-desktop");
        fs::copy_file(build / "standins" / "zefo-backend", dir_ / "app" / "backend" / "zefo-backend");
        fs::copy_file(build / "standins" / "ollama", dir_ / "engine" / "ollama");
    }
    void TearDown() override {
        for (const char* name : {"zefo-desktop", "zefo-guard", "zefo-backend", "ollama"})
            for (int pid : ours_named(name, dir_)) ::kill(pid, SIGKILL);
        for (int pid : shells_under_test()) ::kill(pid, SIGKILL);
        if (HasFailure() && fs::exists(dir_ / "shell.log"))
            std::fprintf(stderr, "[test] the log of the shells under test:\n%s\n", read_bytes(dir_ / "shell.log").c_str());
        // Whatever a failed case left of the trees it recorded.
        const auto now = processes();
        for (const auto& [pid, p] : recorded_) {
            const auto it = now.find(pid);
            if (it != now.end() && it->second.start == p.start && it->second.state != 'Z') ::kill(pid, SIGKILL);
        }
        fs::remove_all(dir_);
    }

    // The environment of the shell: the engine stand-in first on PATH, the
    // data home and the models in this test's folder.
    std::vector<std::pair<std::string, std::string>> shell_env(const fs::path& home) const {
        const char* path = std::getenv("PATH");
        return {{"PATH", (dir_ / "engine").string() + ":" + (path ? path : "/usr/bin:/bin")},
                {"ZEFO_HOME", home.string()},
                {"OLLAMA_MODELS", (dir_ / "models").string()},
                {"ZEFO_STANDIN_PULL_TOTAL", "1000"}};
    }

    // Starts the shell executable (hidden).
    platform::Child start_shell(const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
        platform::SpawnOptions o;
        o.program = dir_ / "app" / "zefo-desktop";
        o.args = {"--hidden"};
        o.env = shell_env(dir_ / "home");
        o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
        o.stderr_mode = platform::OutputMode::Inherit;
        auto shell = platform::spawn(o);
        EXPECT_TRUE(shell) << (shell ? "" : shell.error());
        return std::move(*shell);
    }

    bool services_running() {
        return ours_named("zefo-backend", dir_).size() == 1 && ours_named("ollama", dir_).size() == 1;
    }
    // The services run and both pages (the main window's and the widget's)
    // have their content processes.
    bool all_running(const platform::Child& shell) {
        return services_running() && web_processes_below(*shell.pid()).size() >= 2;
    }
    bool nothing_left() {
        return ours_named("zefo-desktop", dir_).empty() && ours_named("zefo-guard", dir_).empty() &&
               ours_named("zefo-backend", dir_).empty() && ours_named("ollama", dir_).empty() &&
               shells_under_test().empty();
    }

    // Ends the shell with SIGTERM, as the session does at log-out, and checks
    // that nothing of its tree outlives it.
    void quit_and_expect_nothing_left(platform::Child& shell) {
        const auto tree = record_tree(*shell.pid());
        ASSERT_EQ(::kill(*shell.pid(), SIGTERM), 0);
        const auto code = rt::block_on(shell.wait(), 60s);
        ASSERT_TRUE(code) << "the shell did not end on SIGTERM";
        EXPECT_TRUE(eventually([&] { return nothing_left() && still_alive(tree).empty(); }, "nothing of the tree left after the quit"))
            << "outlived the shell's quit: " << still_alive(tree);
    }

    // Runs the product's own assembly in this process, with the stand-ins'
    // layout, until `probe` (on a thread of its own, given the main window's
    // loaded page) returns; gives the exit code.
    using Probe = std::function<void(const desktop::AppHandle&, testing::Page&)>;
    int run_product(const fs::path& home, const Probe& probe,
                    const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
        for (const auto& [name, value] : shell_env(home)) ::setenv(name.c_str(), value.c_str(), 1);
        for (const auto& [name, value] : extra_env) ::setenv(name.c_str(), value.c_str(), 1);
        RunOptions options = product_run_options();
        options.resource_dir = [dir = dir_ / "app"](const desktop::AppHandle&) -> Expected<fs::path> { return dir; };
        return zefo::testing::run_app_with_page({"--hidden"}, std::move(options), probe);
    }

    // Starts this program as the shell under test (see RunsTheProductUntilAskedToQuit
    // below), its output appended to shell.log in this case's folder.
    platform::Child start_shell_under_test(const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
        platform::SpawnOptions o;
        o.program = "/bin/sh";
        o.args = {"-c", "exec \"$0\" \"$@\" >>\"$ZEFO_TEST_SHELL_FOLDER/shell.log\" 2>&1",
                  platform::executable_path().string(), "--gtest_also_run_disabled_tests",
                  "--gtest_filter=ShellUnderTest.DISABLED_RunsTheProductUntilAskedToQuit"};
        o.env = shell_env(dir_ / "home");
        o.env.emplace_back(kShellFolderVariable, dir_.string());
        o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
        auto shell = platform::spawn(o);
        EXPECT_TRUE(shell) << (shell ? "" : shell.error());
        return std::move(*shell);
    }

    // Live processes started for this case's shells under test: the shells
    // and whatever they started carry the case's folder in their environment.
    std::vector<int> shells_under_test() const {
        std::vector<int> out;
        for (const auto& [pid, p] : processes())
            if (p.state != 'Z' && pid != ::getpid() &&
                platform::environment_value(pid, kShellFolderVariable) == dir_.string())
                out.push_back(pid);
        return out;
    }

    // The report of the shell under test `pid` once it is ready (null before).
    json report_of(int pid) const {
        const fs::path path = dir_ / ("run-" + std::to_string(pid) + ".json");
        return fs::exists(path) ? json::parse(read_bytes(path), nullptr, false) : json();
    }

    // The report of a shell under test other than `pid` (null before one).
    json report_of_another_than(int pid) const {
        for (const auto& e : fs::directory_iterator(dir_)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("run-") && name.ends_with(".json") && name != "run-" + std::to_string(pid) + ".json")
                return json::parse(read_bytes(e.path()), nullptr, false);
        }
        return json();
    }

    std::string shell_log() const { return read_bytes(dir_ / "shell.log"); }

    // The tree below `root`, remembered so the case's end can clear it.
    std::map<int, ProcInfo> record_tree(int root) {
        auto tree = tree_below(root);
        recorded_.insert(tree.begin(), tree.end());
        return tree;
    }

    fs::path dir_;
    std::map<int, ProcInfo> recorded_;
};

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
// started) with the filter that runs only the case below. Each run reports
// once it is ready, then waits until it is killed or asked to quit.
TEST(ShellUnderTest, DISABLED_RunsTheProductUntilAskedToQuit) {
    const char* folder_text = std::getenv(kShellFolderVariable);
    ASSERT_NE(folder_text, nullptr) << "run only by the engine-abort cases";
    const fs::path folder = folder_text;
    const char* restarts = std::getenv(platform::kEngineRestartsVariable);
    json report = {{"restarts", restarts ? json(restarts) : json()}};
    start_shell_guard();  // as main does, while this is the only thread
    RunOptions options = product_run_options();
    options.resource_dir = [dir = folder / "app"](const desktop::AppHandle&) -> Expected<fs::path> { return dir; };
    const int code = zefo::testing::run_app_with_page({"--hidden"}, std::move(options), [&](const desktop::AppHandle& app, testing::Page& main) {
        json status;
        EXPECT_TRUE(eventually([&] {
            status = setup_status(main);
            return status.is_object() && (status.value("phase", "") == "ready" || status["error"].is_string());
        }, "the start-up's end"));
        report["status"] = status;
        report["main"] = bool(testing::resolves(main.invoke("get_api_base")));
        auto widget_window = app.window("widget");
        std::optional<testing::Page> widget;
        if (widget_window) widget.emplace(*widget_window);
        report["widget"] = widget && widget->wait_loaded() && testing::resolves(widget->invoke("get_api_base"));
        const std::string name = "run-" + std::to_string(::getpid()) + ".json";
        write_bytes(folder / (name + ".part"), report.dump());
        fs::rename(folder / (name + ".part"), folder / name);
        const fs::path quit = folder / ("quit-" + std::to_string(::getpid()));
        for (const auto until = std::chrono::steady_clock::now() + 10min; !fs::exists(quit);) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "neither killed nor asked to quit";
            std::this_thread::sleep_for(50ms);
        }
    });
    EXPECT_EQ(code, 0);
}

void expect_ready_and_answering(const json& report) {
    ASSERT_TRUE(report.is_object()) << "no report";
    EXPECT_TRUE(report["status"].is_object() && report["status"].value("phase", "") == "ready") << report.dump();
    EXPECT_EQ(report["main"], true) << "the main window's page did not answer";
    EXPECT_EQ(report["widget"], true) << "the widget's page did not answer";
}

// Kills the content processes below `shell` once they are up, then each new
// one the moment it shows, before it can have told the engine its id, until
// the shell has ended or `limit` has passed. Gives how many were killed at
// their start.
int kill_content_processes_at_their_start(platform::Child& shell, std::chrono::seconds limit) {
    const int pid = *shell.pid();
    std::set<int> seen = web_processes_below(pid);
    for (int up : seen) ::kill(up, SIGKILL);
    int caught = 0;
    for (const auto until = std::chrono::steady_clock::now() + limit;
         shell.try_wait().is_running() && std::chrono::steady_clock::now() < until;) {
        for (int fresh : web_processes_below(pid)) {
            if (!seen.insert(fresh).second) continue;
            ::kill(fresh, SIGSTOP);  // held where it is, then killed there
            ::kill(fresh, SIGKILL);
            ++caught;
        }
        std::this_thread::sleep_for(100us);
    }
    return caught;
}

// Ends the shell under test by the engine's abort: gives its exit code, or
// fails when it did not end so.
std::optional<int> end_by_the_engines_abort(platform::Child& shell) {
    const int caught = kill_content_processes_at_their_start(shell, std::chrono::seconds(90));
    const auto code = rt::block_on(shell.wait(), 10s);
    EXPECT_TRUE(code && (*code == 128 + SIGTRAP || *code == 128 + SIGABRT))
        << "the shell did not end by the engine's abort after " << caught << " content processes killed at their start";
    return code;
}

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
