// Helpers of the bridge tests (included by *_test.cpp only): awaiting a task
// from the test thread, the stand-in programs on loopback ports, and a test
// certificate authority made with the openssl tool for the TLS stand-ins.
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

#include "net/test_support.hpp"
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
        : port_(net::testing::TestServer::unused_port()) {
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

// A certificate authority and a server certificate for 127.0.0.1 and
// localhost, made with `openssl` in a temporary folder.
class TestCa {
public:
    TestCa() {
        const std::string d = dir_.path().string();
        const std::string cmd =
            "cd '" + d + "' && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=zefo-test-ca "
            ">/dev/null 2>&1 && "
            "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 "
            ">/dev/null 2>&1 && "
            "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile ext.cnf >/dev/null 2>&1";
        ok_ = std::system(cmd.c_str()) == 0;
    }
    bool ok() const { return ok_; }
    std::string ca() const { return (dir_.path() / "ca.pem").string(); }
    std::vector<std::string> server_args() const {
        return {"--cert", (dir_.path() / "server.pem").string(), "--key", (dir_.path() / "server.key").string()};
    }

private:
    TempDir dir_;
    bool ok_ = false;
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
