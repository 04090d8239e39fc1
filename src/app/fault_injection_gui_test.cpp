// Faults injected into the real application: the zefo-desktop executable
// runs with the stand-ins of the backend and the model engine (laid out as
// scripts/run does, in a folder of this test), and the test kills its
// processes in turn. After each fault nothing of the process tree may be
// left behind, and no child of the shell may stay a zombie.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "runtime/runtime.hpp"

namespace zefo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ProcInfo {
    int ppid = 0;
    char state = 0;
    std::string name;
};

std::map<int, ProcInfo> processes() {
    std::map<int, ProcInfo> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string id = e.path().filename();
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string s((std::istreambuf_iterator<char>(in)), {});
        const auto open = s.find('('), close = s.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        ProcInfo p;
        p.name = s.substr(open + 1, close - open - 1);
        std::istringstream rest(s.substr(close + 2));
        rest >> p.state >> p.ppid;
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

std::vector<int> zombie_children(int parent) {
    std::vector<int> out;
    for (const auto& [pid, p] : processes())
        if (p.ppid == parent && p.state == 'Z') out.push_back(pid);
    return out;
}

template <class F>
bool eventually(F cond, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return cond();
}

class FaultInjection : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zefo-faults-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "app" / "backend");
        fs::create_directories(dir_ / "engine");
        const fs::path build = ZEFO_TEST_BINARY_DIR;
        // Copies, so the services' executables lie in this test's folder.
        fs::copy_file(build / "src" / "app" / "zefo-desktop", dir_ / "app" / "zefo-desktop");
        fs::copy_file(build / "standins" / "zefo-backend", dir_ / "app" / "backend" / "zefo-backend");
        fs::copy_file(build / "standins" / "ollama", dir_ / "engine" / "ollama");
    }
    void TearDown() override {
        for (const char* name : {"zefo-desktop", "zefo-backend", "ollama"})
            for (int pid : ours_named(name, dir_)) ::kill(pid, SIGKILL);
        fs::remove_all(dir_);
    }

    // Starts the shell and waits until both services run.
    platform::Child start_shell() {
        platform::SpawnOptions o;
        o.program = dir_ / "app" / "zefo-desktop";
        o.args = {"--hidden"};
        const char* path = std::getenv("PATH");
        o.env = {{"PATH", (dir_ / "engine").string() + ":" + (path ? path : "/usr/bin:/bin")},
                 {"ZEFO_HOME", (dir_ / "home").string()},
                 {"OLLAMA_MODELS", (dir_ / "models").string()},
                 {"ZEFO_STANDIN_PULL_TOTAL", "1000"}};
        o.stderr_mode = platform::OutputMode::Inherit;
        auto shell = platform::spawn(o);
        EXPECT_TRUE(shell) << (shell ? "" : shell.error());
        return std::move(*shell);
    }

    bool services_running() {
        return ours_named("zefo-backend", dir_).size() == 1 && ours_named("ollama", dir_).size() == 1;
    }
    bool nothing_left() {
        return ours_named("zefo-desktop", dir_).empty() && ours_named("zefo-backend", dir_).empty() &&
               ours_named("ollama", dir_).empty();
    }

    fs::path dir_;
};

// The shell dies by SIGKILL: the services it started end with it.
TEST_F(FaultInjection, KilledShellLeavesNoServiceBehind) {
    platform::Child shell = start_shell();
    ASSERT_TRUE(eventually([&] { return services_running(); }, 60s)) << "the services did not start";
    ASSERT_TRUE(shell.kill());
    EXPECT_EQ(*rt::block_on(shell.wait(), 10s), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return nothing_left(); })) << "a service outlived the killed shell";
}

// The engine and the backend die by SIGKILL while the shell runs: their
// exits are collected at once, and the shell's quit leaves nothing.
TEST_F(FaultInjection, KilledServicesAreReapedAndQuitLeavesNothing) {
    platform::Child shell = start_shell();
    const int shell_pid = *shell.pid();
    ASSERT_TRUE(eventually([&] { return services_running(); }, 60s)) << "the services did not start";
    for (const char* name : {"ollama", "zefo-backend"}) {
        const auto pids = ours_named(name, dir_);
        ASSERT_EQ(pids.size(), 1u) << name;
        ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
        EXPECT_TRUE(eventually([&] { return ours_named(name, dir_).empty() && zombie_children(shell_pid).empty(); }))
            << name << " stayed a zombie of the shell";
    }
    ASSERT_EQ(::kill(shell_pid, SIGTERM), 0);
    const auto code = rt::block_on(shell.wait(), 60s);
    ASSERT_TRUE(code) << "the shell did not end on SIGTERM";
    EXPECT_TRUE(eventually([&] { return nothing_left(); })) << "something outlived the shell's quit";
}

}  // namespace
}  // namespace zefo::app
