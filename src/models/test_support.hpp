// Helpers shared by the tests of the models and the start-up sequence:
// running a task to its end, free ports, and the engine stand-in.
// Header-only; tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "models/engine_client.hpp"
#include "models/test_support_http.hpp"
#include "platform/process.hpp"
#include "platform/processes.hpp"
#include "runtime/runtime.hpp"

namespace zefo::models::testing {

template <class T>
T run_task(rt::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto out = rt::block_on(std::move(task), limit);
    if (!out) throw std::runtime_error("task did not finish in time");
    return std::move(*out);
}
inline void run_task(rt::Task<void> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (!rt::block_on(std::move(task), limit)) throw std::runtime_error("task did not finish in time");
}

// A port of 127.0.0.1 that nothing listens on right now.
inline std::uint16_t free_port() { return zefo::testing::HttpServer::unused_port(); }

inline std::filesystem::path standin_dir() {
    return std::filesystem::path(ZEFO_TEST_BINARY_DIR) / "standins";
}

// True when `pid` is still a live process (not a zombie).
inline bool process_alive(int pid) {
    // A zombie counts as gone.
    const std::optional<char> state = platform::process_state(pid);
    return state && *state != 'Z' && *state != 'X';
}

// The engine stand-in serving on its own port, stopped with its process
// group when the object goes.
class EngineStandin {
public:
    EngineStandin(std::vector<std::pair<std::string, std::string>> env, std::filesystem::path models_dir)
        : port_(free_port()) {
        platform::SpawnOptions o;
        o.program = standin_dir() / "ollama";
        o.args = {"serve"};
        o.env = std::move(env);
        o.env.emplace_back("OLLAMA_HOST", "127.0.0.1:" + std::to_string(port_));
        o.env.emplace_back("OLLAMA_MODELS", models_dir.string());
        auto child = platform::spawn(o);
        if (!child) throw std::runtime_error(child.error().message);
        child_ = std::move(*child);
        for (int i = 0; i < 200; ++i) {
            if (connectable()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("engine stand-in did not start");
    }
    ~EngineStandin() {
        child_.kill_tree();
        (void)rt::block_on(child_.wait(), std::chrono::seconds(5));
    }
    std::uint16_t port() const { return port_; }
    platform::Child& child() { return child_; }

private:
    bool connectable() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }
    std::uint16_t port_;
    platform::Child child_;
};

}  // namespace zefo::models::testing
