// The real application under test, in a folder of the case's own: the
// executable laid out with the stand-ins of the backend and the model engine
// (as scripts/run does), the processes it leaves, and the shell under test,
// this test program run again as the shell (the product's own assembly,
// guard first, as main runs it) so that a case can read and drive its page.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/product.hpp"
#include "app/test_support.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "platform/processes.hpp"
#include "runtime/runtime.hpp"

namespace zefo::app {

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

std::map<int, ProcInfo> processes();
// The live processes called `name` whose executable lies under `folder`.
std::vector<int> ours_named(const std::string& name, const fs::path& folder);
std::vector<int> zombie_children(int parent);
// Every live process below `root` in the process tree.
std::map<int, ProcInfo> tree_below(int root);
// The live web content processes below `root` (the engine may start them
// through a sandbox launcher).
std::set<int> web_processes_below(int root);
// The services' helpers (`sleep` of the stand-ins) below `root`.
std::map<int, ProcInfo> helpers_below(int root);
// Those of `tree` that still live (a zombie counts as ended: its parent is
// gone or will collect it), named for a failure message.
std::string still_alive(const std::map<int, ProcInfo>& tree);

std::string read_bytes(const fs::path& path);
void write_bytes(const fs::path& path, const std::string& bytes);

// The status record as the page reads it; null when the page gave none.
json setup_status(testing::Page& page);

// Names the case's folder for the shells under test.
inline constexpr const char* kShellFolderVariable = "ZEFO_TEST_SHELL_FOLDER";
// The arguments that make this program the shell under test.
inline constexpr const char* kShellUnderTestArgs[] = {
    "--gtest_also_run_disabled_tests", "--gtest_filter=ShellUnderTest.DISABLED_RunsTheProductUntilAskedToQuit"};

// The body of the shell under test (each test program that starts one holds
// the case ShellUnderTest.DISABLED_RunsTheProductUntilAskedToQuit, which
// calls this). It reports once it is ready (run-<pid>.json in the case's
// folder), then waits until it is killed or asked to end: quit-<pid> in the
// folder quits it, restart-<pid> makes its page ask for a restart
// (`plugin:process|restart`).
void run_shell_under_test();

// The file the program a restart started writes into the case's folder:
// the path it was started as, its arguments, "--", then the executables of
// the services that were still running when it started.
inline constexpr const char* kStartedRecord = "started";
// Written into the case's folder just before a case asks for a restart: a
// copy of this program started from then on is one a restart started. It
// writes the record above (its path as the kernel shows its executable) and
// ends before any case runs, so it never becomes a shell of its own.
inline constexpr const char* kRestartingMarker = "restarting";

void expect_ready_and_answering(const json& report);

// Ends the shell under test by the engine's abort: gives its exit code, or
// fails when it did not end so.
std::optional<int> end_by_the_engines_abort(platform::Child& shell);

class RealShellTest : public ::testing::Test {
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

    // Starts this program (or a copy of it at `program`) as the shell under
    // test (see run_shell_under_test), its output appended to shell.log in
    // this case's folder.
    platform::Child start_shell_under_test(const std::vector<std::pair<std::string, std::string>>& extra_env = {},
                                           const fs::path& program = platform::executable_path()) {
        platform::SpawnOptions o;
        o.program = "/bin/sh";
        o.args = {"-c", "exec \"$0\" \"$@\" >>\"$ZEFO_TEST_SHELL_FOLDER/shell.log\" 2>&1", program.string(),
                  kShellUnderTestArgs[0], kShellUnderTestArgs[1]};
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

}  // namespace zefo::app
