// Light checks of the two stand-in programs over plain loopback sockets.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "testing/http_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using zefo::platform::Child;
using zefo::platform::OutputMode;
using zefo::platform::SpawnOptions;

namespace {

const fs::path kBackend = fs::path(ZEFO_TEST_BINARY_DIR) / "standins" / "zefo-backend";
const fs::path kOllama = fs::path(ZEFO_TEST_BINARY_DIR) / "standins" / "ollama";

int free_port() { return zefo::testing::HttpServer::unused_port(); }

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A status of 0 means no reply head arrived: the connect failed, or the reply held no blank line.
struct Reply {
    int status = 0;
    std::string head;
    std::string body;  // chunked coding removed
};

// One request over a fresh connection, read to the end.
Reply http(int port, const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& extra_headers = "") {
    const int fd = connect_to(port);
    if (fd < 0) return {};
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                      extra_headers;
    // POST and DELETE always carry Content-Length, even "Content-Length: 0" for an empty body, so
    // the server does not wait for body bytes that never come.
    if (!body.empty() || method == "POST" || method == "DELETE")
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    Reply r;
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.head = raw.substr(0, end);
    // Offset 9 skips "HTTP/1.1 " in the status line, so "HTTP/1.1 404 Not Found" gives 404.
    r.status = std::atoi(raw.c_str() + 9);
    std::string rest = raw.substr(end + 4);
    // Removes chunked coding: a hex size line, the data, then CRLF, until a zero size. For
    // example, "5\r\nhello\r\n0\r\n\r\n" reads size 5, appends "hello" from offset 3, moves to
    // offset 10, reads 0 and stops.
    if (r.head.find("Transfer-Encoding: chunked") != std::string::npos) {
        std::size_t pos = 0;
        while (true) {
            const std::size_t size = std::strtoul(rest.c_str() + pos, nullptr, 16);
            pos = rest.find("\r\n", pos) + 2;
            if (size == 0) break;
            r.body += rest.substr(pos, size);
            pos += size + 2;
        }
    } else {
        r.body = rest;
    }
    return r;
}

// Tries up to 500 times, 10 ms apart, so it gives up after about five seconds.
bool wait_listening(int port) {
    for (int i = 0; i < 500; ++i) {
        const int fd = connect_to(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Runs a stand-in for the length of a test and kills its whole tree after.
struct Running {
    Child child;
    // A failed spawn throws, which aborts the test before it uses a child that does not exist.
    explicit Running(SpawnOptions o) {
        auto c = zefo::platform::spawn(o);
        if (!c) throw std::runtime_error(c.error().message);
        child = std::move(*c);
    }
    // Kills the whole process tree, not just the child, then waits up to 5 s for it to be reaped.
    ~Running() {
        child.kill_tree();
        zefo::rt::block_on(child.wait(), 5s);
    }
};

// The argument order matters to BackendRecordsStartAndRequests, which expects the port at argv[3].
SpawnOptions backend(int port, std::vector<std::pair<std::string, std::string>> env = {}) {
    SpawnOptions o;
    o.program = kBackend;
    o.args = {"serve", "--port", std::to_string(port), "--engine", "ollama", "--model", "qwen3:0.6b",
              "--agent", "orchestrator"};
    o.env = std::move(env);
    return o;
}

// The engine stand-in serving on `port` with its models in `models`.
SpawnOptions engine(int port, const fs::path& models, std::vector<std::pair<std::string, std::string>> env = {}) {
    SpawnOptions o;
    o.program = kOllama;
    o.args = {"serve"};
    // The test's models directory goes in OLLAMA_MODELS. Extra variables are appended after the
    // two defaults.
    o.env = {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)}, {"OLLAMA_MODELS", models.string()}};
    o.env.insert(o.env.end(), env.begin(), env.end());
    return o;
}

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the XXXXXX with a unique name and creates the directory. The destructor
        // removes it with everything inside.
        std::string t = (fs::temp_directory_path() / "zefo-standin-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(Standins, BackendAnswersHealthAndDemandsTheKey) {
    const int port = free_port();
    Running be(backend(port, {{"ZEFO_API_KEY", "secret"}}));
    ASSERT_TRUE(wait_listening(port));
    // On Linux, /proc/<pid>/exe links to the running program, so this checks the process runs a
    // binary named zefo-backend.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*be.child.pid()) + "/exe").filename(), "zefo-backend");

    const Reply health = http(port, "GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(json::parse(health.body)["model"], "qwen3:0.6b");

    // ZEFO_API_KEY is set, so a request without "Authorization: Bearer secret" must get 401.
    EXPECT_EQ(http(port, "GET", "/v1/agents").status, 401);
    const std::string auth = "Authorization: Bearer secret\r\n";
    const Reply traces = http(port, "GET", "/v1/traces?limit=2", "", auth);
    EXPECT_EQ(traces.status, 200);
    EXPECT_EQ(json::parse(traces.body)["traces"].size(), 2u);

    const Reply search = http(port, "POST", "/v1/memory/search", R"({"query":"usuário","top_k":5})", auth);
    EXPECT_EQ(search.status, 200);
    EXPECT_EQ(json::parse(search.body)["query"], "usuário");
    // A body that is not JSON must get 422, not 400.
    EXPECT_EQ(http(port, "POST", "/v1/memory/search", "not json", auth).status, 422);
    EXPECT_EQ(http(port, "GET", "/v1/nothing", "", auth).status, 404);
}

TEST(Standins, BackendFailureModes) {
    // Taken port: the address-in-use text and a failing exit.
    const int port = free_port();
    // The first instance holds the port, so the second one must fail to bind. It must exit nonzero
    // and print the address-in-use text on stderr.
    Running first(backend(port));
    ASSERT_TRUE(wait_listening(port));
    SpawnOptions second = backend(port);
    second.stderr_mode = OutputMode::Pipe;
    auto taken = zefo::rt::block_on(zefo::platform::run_capture(second, 5s), 10s);
    ASSERT_TRUE(taken && *taken);
    EXPECT_NE((*taken)->code, 0);
    EXPECT_NE((*taken)->err.find("address already in use"), std::string::npos) << (*taken)->err;

    // Chosen exit code and error text.
    SpawnOptions exits = backend(free_port(), {{"ZEFO_STANDIN_EXIT_CODE", "3"}, {"ZEFO_STANDIN_STDERR", "boom"}});
    exits.stderr_mode = OutputMode::Pipe;
    auto exited = zefo::rt::block_on(zefo::platform::run_capture(exits, 5s), 10s);
    ASSERT_TRUE(exited && *exited);
    EXPECT_EQ((*exited)->code, 3);
    EXPECT_EQ((*exited)->err, "boom\n");

    // Loading: /health answers 503 with a text body.
    const int loading_port = free_port();
    // 600000 ms is ten minutes. That keeps the backend in its loading state for the whole test.
    Running loading(backend(loading_port, {{"ZEFO_STANDIN_LOAD_MS", "600000"}}));
    ASSERT_TRUE(wait_listening(loading_port));
    const Reply r = http(loading_port, "GET", "/health");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "model is loading");
}

TEST(Standins, BackendRecordsStartAndRequests) {
    TempDir dir;
    const fs::path record = dir.path / "record.jsonl";
    const int port = free_port();
    // The same variable is given twice. The record must show the later value, "ZEFO_TEST_A=2".
    SpawnOptions o = backend(port, {{"ZEFO_STANDIN_RECORD", record.string()}, {"ZEFO_TEST_A", "1"}, {"ZEFO_TEST_A", "2"}});
    Running be(o);
    ASSERT_TRUE(wait_listening(port));
    http(port, "POST", "/v1/cloud/reload", R"({"keys":{"OPENAI_API_KEY":"x"}})");
    std::ifstream in(record);
    std::string line;
    // The record's first line describes the start (argv and env). Only the second line is the
    // request.
    ASSERT_TRUE(std::getline(in, line));
    const json start = json::parse(line);
    // argv[0] is the program, then "serve", "--port", then the port.
    EXPECT_EQ(start["argv"][3], std::to_string(port));
    EXPECT_NE(std::find(start["env"].begin(), start["env"].end(), "ZEFO_TEST_A=2"), start["env"].end());
    ASSERT_TRUE(std::getline(in, line));
    const json req = json::parse(line);
    EXPECT_EQ(req["target"], "/v1/cloud/reload");
    EXPECT_EQ(json::parse(req["body"].get<std::string>())["keys"]["OPENAI_API_KEY"], "x");
}

TEST(Standins, EngineListsPullsAndDeletes) {
    TempDir models;
    const int port = free_port();
    // "llama3" has no tag, so it is installed as "llama3:latest". The list is sorted by name, so
    // it comes before "qwen3:0.6b".
    Running running(engine(port, models.path, {{"ZEFO_STANDIN_MODELS", "qwen3:0.6b,llama3"}}));
    ASSERT_TRUE(wait_listening(port));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*running.child.pid()) + "/exe").filename(), "ollama");

    auto names = [&] {
        std::vector<std::string> out;
        const json tags = json::parse(http(port, "GET", "/api/tags").body);
        for (const auto& m : tags["models"]) out.push_back(m["name"]);
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"llama3:latest", "qwen3:0.6b"}));

    const Reply pull = http(port, "POST", "/api/pull", R"({"name":"llama3.2:3b","stream":true})");
    EXPECT_EQ(pull.status, 200);
    std::istringstream lines(pull.body);
    std::string line, last;
    // Keeps the last "completed" value seen. With the default total of 1048576 bytes, that value
    // is positive.
    std::uint64_t completed = 0;
    while (std::getline(lines, line)) {
        const json j = json::parse(line);
        if (j.contains("completed")) completed = j["completed"];
        last = line;
    }
    EXPECT_GT(completed, 0u);
    // The model is installed before the success line is sent, so the next listing already shows
    // three models.
    EXPECT_EQ(last, R"({"status":"success"})");
    EXPECT_EQ(names().size(), 3u);

    EXPECT_EQ(http(port, "DELETE", "/api/delete", R"({"name":"llama3.2:3b"})").status, 200);
    // The first delete removed the file, so the same delete now finds nothing and gets 404.
    EXPECT_EQ(http(port, "DELETE", "/api/delete", R"({"name":"llama3.2:3b"})").status, 404);
    EXPECT_EQ(names().size(), 2u);
}

TEST(Standins, EnginePullFailureModes) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        std::string last_line;
    };
    // With PULL_ERROR, the error object must be the last NDJSON line. With NO_SUCCESS, the stream
    // just ends after the progress lines, so the last line is left unchecked.
    const Case cases[] = {
        {{{"ZEFO_STANDIN_PULL_ERROR", "disk full"}}, R"({"error":"disk full"})"},
        {{{"ZEFO_STANDIN_PULL_NO_SUCCESS", "1"}}, ""},
    };
    for (const auto& c : cases) {
        TempDir models;
        const int port = free_port();
        Running running(engine(port, models.path, c.env));
        ASSERT_TRUE(wait_listening(port));
        const Reply pull = http(port, "POST", "/api/pull", R"({"name":"qwen3:0.6b"})");
        // The pull body has no "stream" key, so it streams. The 200 head goes out before the
        // failure is known.
        EXPECT_EQ(pull.status, 200);
        std::istringstream lines(pull.body);
        std::string line, last;
        while (std::getline(lines, line)) last = line;
        if (!c.last_line.empty()) {
            EXPECT_EQ(last, c.last_line);
        }
        EXPECT_EQ(pull.body.find("success"), std::string::npos);
        // Only a success line installs a model, so neither failure leaves a model listed.
        EXPECT_EQ(json::parse(http(port, "GET", "/api/tags").body)["models"].size(), 0u);
    }
}

// A slow pull's progress comes in steps of the size asked for.
TEST(Standins, EnginePullProgressStepsAsAsked) {
    TempDir models;
    const int port = free_port();
    Running running(engine(port, models.path, {{"ZEFO_STANDIN_PULL_TOTAL", "1000"}, {"ZEFO_STANDIN_PULL_STEP", "300"}}));
    ASSERT_TRUE(wait_listening(port));
    std::istringstream lines(http(port, "POST", "/api/pull", R"({"name":"qwen3:0.6b"})").body);
    // A total of 1000 splits into 900 and 100 bytes, and each layer steps by 300 bytes. The first
    // layer reports 0, 300, 600 and 900. The second reports 0, then min(300, 100) gives 100.
    std::vector<std::uint64_t> completed;
    for (std::string line; std::getline(lines, line);) {
        const json j = json::parse(line);
        if (j.contains("completed")) completed.push_back(j["completed"]);
    }
    // Two layers, 900 and 100 bytes.
    EXPECT_EQ(completed, (std::vector<std::uint64_t>{0, 300, 600, 900, 0, 100}));
}

TEST(Standins, GrandchildDiesWithTheTree) {
    const int port = free_port();
    // This mode makes the backend start a grandchild. The grandchild inherits the stderr pipe.
    SpawnOptions o = backend(port, {{"ZEFO_STANDIN_SPAWN_CHILD", "1"}});
    o.stderr_mode = OutputMode::Pipe;
    auto started = zefo::platform::spawn(o);
    ASSERT_TRUE(started) << started.error();
    Child child = std::move(*started);
    // The test takes the pipe's read end before the kill, so read_to_end below can see the end of
    // file.
    zefo::platform::Pipe err = child.take_stderr();
    ASSERT_TRUE(wait_listening(port));
    // The grandchild holds the error pipe too: end of file comes only when
    // the whole group is gone.
    EXPECT_TRUE(child.kill_tree());
    auto text = zefo::rt::block_on(err.read_to_end(), 10s);
    ASSERT_TRUE(text && *text);
    EXPECT_NE((*text)->find("[standin] grandchild "), std::string::npos) << **text;
    // Expects the status 128 + 9, where 9 is SIGKILL's number on Linux.
    EXPECT_EQ(zefo::rt::block_on(child.wait(), 10s), 128 + 9);
}
