// Helpers of the bridge tests (included by *_test.cpp only): awaiting a task
// from the test thread, the stand-in programs on loopback ports, and a test
// certificate authority's files for the TLS stand-ins.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"
#include "platform/loopback.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "services/test_support.hpp"

namespace zefo::bridge::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using services::testing::EnvGuard;
using services::testing::TempDir;

// Runs a task on the runtime and waits for it (a hang fails the test).
template <class T>
T await(rt::Task<T> task, std::chrono::seconds limit = 60s) {
    auto out = rt::block_on(std::move(task), limit);
    if (!out) throw std::runtime_error("the task did not finish in time");
    return std::move(*out);
}

inline bool port_accepts(std::uint16_t port) {
    return platform::loopback_accepts(port, std::chrono::milliseconds(250));
}

// One stand-in program of build/standins on a free loopback port, ended
// (its whole process group) when the object goes.
class Standin {
public:
    Standin(std::string program, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {})
        : port_(zefo::testing::HttpServer::unused_port()) {
        platform::SpawnOptions o;
        o.program = fs::path(ZEFO_TEST_BINARY_DIR) / "standins" / program;
        o.args = {"--port", std::to_string(port_)};
        if (program == "zefo-backend") o.args.insert(o.args.begin(), "serve");
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.env = std::move(env);
        o.stderr_mode = platform::OutputMode::Inherit;
        auto child = platform::spawn(o);
        if (!child) throw std::runtime_error("cannot start " + program + ": " + child.error().message);
        child_ = std::move(*child);
        for (int i = 0; i < 500 && !port_accepts(port_); ++i) std::this_thread::sleep_for(10ms);
    }
    ~Standin() {
        child_.kill_tree();
        (void)rt::block_on(child_.wait(), 10s);
    }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }

private:
    std::uint16_t port_;
    platform::Child child_;
};

// The test kit's throwaway certificate authority as files in a temporary
// folder, for the TLS stand-ins (--cert/--key) and the client (SSL_CERT_FILE).
class CaFiles {
public:
    CaFiles() : files_(ca_.write_to(dir_.path())) {}
    std::string ca() const { return files_.ca_cert.string(); }
    std::vector<std::string> server_args() const {
        return {"--cert", files_.server_cert.string(), "--key", files_.server_key.string()};
    }

private:
    TempDir dir_;
    zefo::testing::TestCa ca_;
    zefo::testing::TestCa::Files files_;
};

// The requests a stand-in recorded (ZEFO_STANDIN_RECORD), start lines left out.
inline std::vector<nlohmann::json> recorded_requests(const fs::path& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("event", "") == "request") out.push_back(j);
    }
    return out;
}

}  // namespace zefo::bridge::testing
