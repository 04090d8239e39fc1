// Helpers of the start-up sequence's tests (included by *_test.cpp only):
// an installed-backend folder holding the backend stand-in, the stand-ins'
// start records, the process table, and a fixture with short limits.
#pragma once

#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models/test_support.hpp"
#include "services/ports.hpp"
#include "services/startup.hpp"
#include "services/startup_task.hpp"
#include "services/test_support.hpp"
#include "state/backend_manager.hpp"
#include "state/backend_port.hpp"
#include "state/data_home.hpp"

namespace zefo::services::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Listener;

// Pids of the live (not zombie) processes whose process group is `pgid`.
inline std::vector<int> group_members(int pgid) {
    std::vector<int> out;
    // A zombie's executable cannot be read: the snapshot leaves it out.
    const auto members = platform::ProcessSnapshot::take([pgid](const platform::ProcessInfo& p) { return p.pgid == pgid; });
    for (const platform::ProcessInfo& p : members.processes()) out.push_back(p.pid);
    return out;
}

// Waits (bounded) until no live process is left in the group: a member that
// was just sent SIGKILL may still be on its way out.
inline bool group_gone(int pgid) {
    for (int i = 0; i < 200; ++i) {
        if (group_members(pgid).empty()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Lines of a stand-in's record file, parsed.
inline std::vector<nlohmann::json> read_records(const fs::path& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}
// The start records only (those with an argv).
inline std::vector<nlohmann::json> start_records(const fs::path& file) {
    std::vector<nlohmann::json> out;
    for (auto& j : read_records(file))
        if (j.contains("argv")) out.push_back(std::move(j));
    return out;
}
// Index of NAME=... in a start record's environment, or -1.
inline int env_index(const nlohmann::json& start, const std::string& name) {
    const auto& env = start.at("env");
    for (std::size_t i = 0; i < env.size(); ++i)
        if (env[i].get<std::string>().starts_with(name + "=")) return static_cast<int>(i);
    return -1;
}
inline std::string env_value(const nlohmann::json& start, const std::string& name) {
    const int i = env_index(start, name);
    return i < 0 ? std::string() : start.at("env")[i].get<std::string>().substr(name.size() + 1);
}

// A block of 25 consecutive ports below the kernel's ephemeral range, held
// through a lock file for the life of the object, so that tests running in
// parallel never share a port: 20 for the backend, one for the engine.
class PortBlock {
public:
    static constexpr int kSize = 25;
    PortBlock() {
        std::mt19937 rng(std::random_device{}());
        for (int attempt = 0; attempt < 2000; ++attempt) {
            const int slot = static_cast<int>(rng() % 800);  // 12000 .. 31999
            const auto base = static_cast<std::uint16_t>(12000 + slot * kSize);
            const auto path = fs::temp_directory_path() / ("zefo-startup-ports-" + std::to_string(base) + ".lock");
            const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);
                continue;
            }
            bool all = true;
            for (int i = 0; i < kSize && all; ++i) all = port_is_free(static_cast<std::uint16_t>(base + i), 50ms);
            if (!all) {
                ::close(fd);
                continue;
            }
            fd_ = fd;
            base_ = base;
            return;
        }
        throw std::runtime_error("no free block of ports");
    }
    ~PortBlock() {
        if (fd_ >= 0) ::close(fd_);
    }
    PortBlock(const PortBlock&) = delete;
    PortBlock& operator=(const PortBlock&) = delete;
    std::uint16_t base() const { return base_; }

private:
    int fd_ = -1;
    std::uint16_t base_ = 0;
};

class StartupFixture : public ::testing::Test {
protected:

    void SetUp() override {
        env_.set("ZEFO_HOME", (dir_.path() / "data").string());
        env_.unset("ZEFO_API_KEY");
        fs::create_directories(dir_.path() / "resources" / "backend");
        backend_path_ = dir_.path() / "resources" / "backend" / "zefo-backend";
        fs::create_symlink(models::testing::standin_dir() / "zefo-backend", backend_path_);
        backend_record_ = dir_.path() / "backend.jsonl";
        engine_record_ = dir_.path() / "engine.jsonl";

        // Ports of our own: the backend range and the engine's.
        opts_.first_backend_port = ports_.base();
        opts_.last_backend_port = static_cast<std::uint16_t>(ports_.base() + 19);
        state::backend_port().store(opts_.first_backend_port);
        opts_.engine_port = static_cast<std::uint16_t>(ports_.base() + 21);

        opts_.private_mode = false;
        opts_.run_cleanup = false;
        opts_.installed_backend = [p = backend_path_] { return std::optional<fs::path>(p); };
        opts_.find_engine = [](const std::string&) { return (models::testing::standin_dir() / "ollama").string(); };
        opts_.memory_gb = [] { return std::optional<double>(16.0); };
        opts_.cloud_keys = [] { return EnvPairs{}; };
        opts_.engine_wait = 5s;
        opts_.custom_deadline = 1s;
        opts_.custom_request_timeout = 300ms;
        opts_.custom_pause = 100ms;
        opts_.probe = ProbeLimits{500ms, 1000ms, 500ms};
        opts_.probe_request_timeout = 300ms;
        opts_.probe_pause = 100ms;
        opts_.ready_limit = 5s;
        opts_.exit_tail_pause = 100ms;
        opts_.pull.disk_free = [] { return std::optional<std::uint64_t>(100); };
        opts_.pull.publish_gate = 20ms;
        opts_.pull.eta_warm_up = 100ms;
        opts_.backend_env = {{"ZEFO_STANDIN_RECORD", backend_record_.string()}};
        opts_.engine_env = {{"ZEFO_STANDIN_RECORD", engine_record_.string()},
                            {"OLLAMA_MODELS", (dir_.path() / "models").string()}};
    }

    void TearDown() override {
        // Nothing of either service may outlive the test.
        std::vector<int> groups;
        {
            auto m = models::testing::run_task(manager_.lock());
            for (auto* c : {&m->engine_child, &m->backend_child})
                if (*c && (*c)->pid()) groups.push_back(*(*c)->pid());
        }
        models::testing::run_task(stop_backend(manager_));
        for (int g : groups) EXPECT_TRUE(group_gone(g)) << "process group " << g << " survived";
    }

    state::SetupStatus snapshot() {
        return models::testing::run_task([](state::SharedSetupStatus s) -> rt::Task<state::SetupStatus> {
            auto g = co_await s.lock();
            co_return *g;
        }(status_));
    }
    void run_sequence() { models::testing::run_task(run_startup_sequence(manager_, status_, opts_), std::chrono::seconds(30)); }
    void run_phase(ServerPhaseInput in) {
        models::testing::run_task(run_server_phase(manager_, status_, opts_, std::move(in)), std::chrono::seconds(30));
    }
    static ServerPhaseInput phase_input(bool is_private = false) {
        return {false, is_private, {"--engine", "ollama", "--model", "m", "--agent", "orchestrator"}, std::nullopt};
    }
    std::uint16_t port() const { return state::backend_port().load(); }
    // The pid of the backend child held in the manager, if any.
    std::optional<int> backend_pid() {
        auto m = models::testing::run_task(manager_.lock());
        return m->backend_child ? m->backend_child->pid() : std::nullopt;
    }

    PortBlock ports_;
    testing::TempDir dir_;
    testing::EnvGuard env_;
    fs::path backend_path_, backend_record_, engine_record_;
    state::SharedBackendManager manager_ = state::make_shared_backend_manager();
    state::SharedSetupStatus status_ = state::make_shared_setup_status();
    StartupOptions opts_;
};

}  // namespace zefo::services::testing
