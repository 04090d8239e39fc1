/*
 * Runs the network pull against TestHttpServer instances that play scripted ndjson replies. It
 * checks each way a pull can end, the request it sends, the download fields it writes to the
 * shared setup record, and the pull command's reply and error texts. Each case builds its own
 * server, and the destructor stops it. The record is read through snapshot, which takes the same
 * lock the puller publishes through. Cases that depend on timing set a short stall limit, a zero
 * publish gate and zero warm-up through PullOptions, so they end within seconds.
 */
#include "models/pull.hpp"
#include "models/catalogue.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "models/test_support.hpp"
#include "testing/eventually.hpp"

using namespace zefo;
using namespace std::chrono_literals;
using zefo::models::testing::HttpConn;
using zefo::models::testing::HttpRequest;
using zefo::models::testing::TestHttpServer;
using zefo::models::testing::run_task;

namespace {

// Runs a task that takes the record's lock and returns a copy of the record.
state::SetupStatus snapshot(const state::SharedSetupStatus& s) {
    return *run_task([](state::SharedSetupStatus s) -> rt::Task<std::optional<state::SetupStatus>> {
        auto g = co_await s.lock();
        co_return *g;
    }(s));
}

// Points the pull at the test server; disk_free is a fixed figure, which PullCommand swaps for a
// smaller one to reach the disk-space refusal.
models::PullOptions options_for(const TestHttpServer& server) {
    models::PullOptions o;
    o.port = server.port();
    o.disk_free = [] { return std::optional<std::uint64_t>(1000); };
    return o;
}

// Serves one scripted body (pieces written one by one) for every pull.
TestHttpServer stream_server(std::vector<std::string> pieces, int status = 200) {
    // The pieces are captured by value, so every request replays the whole script.
    return TestHttpServer([pieces, status](const HttpRequest&, HttpConn& c) {
        c.head(status, "X", "application/x-ndjson");
        for (const auto& p : pieces) {
            // Stops once the client has hung up, as it does after an early error.
            if (!c.write(p)) return;
            // A short pause between pieces lets the client see them in separate reads, as with the
            // split progress line in the first row.
            std::this_thread::sleep_for(5ms);
        }
    });
}

// Waits (bounded) until pred holds for the record.
::testing::AssertionResult wait_for(const state::SharedSetupStatus& s, auto pred, std::string_view what) {
    return zefo::testing::eventually([&] { return pred(snapshot(s)); }, what);
}

}  // namespace

TEST(Pull, OutcomesOfTheStream) {
    struct Row {
        std::vector<std::string> pieces;
        int status;
        std::optional<std::string> error;  // none = success
    };
    // The first row has a split progress line, then an unterminated success line. The second
    // passes an engine error through verbatim. An empty body and a body without success both give
    // the cut-short text. For non-200 statuses the body is ignored and the message carries the
    // status and reason.
    const Row rows[] = {
        {{"{\"status\":\"pulling manifest\"}\n", "{\"digest\":\"a\",\"total\":10,\"compl", "eted\":10}\n",
          "{\"status\":\"success\"}"},
         200, std::nullopt},
        {{"{\"error\":\"pull model manifest: file does not exist\"}\n"}, 200,
         "pull model manifest: file does not exist"},
        {{}, 200, "download interrompido antes do fim"},
        {{"{\"digest\":\"a\",\"total\":10,\"completed\":5}\n"}, 200, "download interrompido antes do fim"},
        {{"{\"error\":\"x\"}"}, 404, "Pull returned status 404 Not Found"},
        {{}, 599, "Pull returned status 599 <unknown status code>"},
    };
    for (const auto& row : rows) {
        auto server = stream_server(row.pieces, row.status);
        auto status = state::make_shared_setup_status();
        auto outcome = run_task(models::pull_model_with_progress("qwen3.5:4b", status, options_for(server)));
        if (row.error) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), *row.error);
        } else {
            EXPECT_TRUE(outcome) << outcome.error();
        }
        // Whatever the outcome, the download fields are back to zero with no estimate once the
        // pull returns.
        const auto after = snapshot(status);
        EXPECT_EQ(after.download_done, 0u);
        EXPECT_EQ(after.download_total, 0u);
        EXPECT_EQ(after.download_eta_secs, std::nullopt);
    }
    auto request = stream_server({"{\"status\":\"success\"}\n"});
    ASSERT_TRUE(run_task(models::pull_model_with_progress("m x", state::make_shared_setup_status(),
                                                     options_for(request))));
    const auto req = request.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/pull");
    // The name goes into the JSON body unchanged, space included, with streaming on.
    EXPECT_EQ(req.body, R"({"name":"m x","stream":true})");
}

TEST(Pull, BrokenStallingAndUnreachable) {
    // The body is cut short of its announced length.
    TestHttpServer broken([](const HttpRequest&, HttpConn& c) {
        // A raw reply announces 1000 bytes but sends one short line, and the connection then
        // closes.
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n{\"status\":\"x\"}\n");
    });
    auto outcome = run_task(models::pull_model_with_progress("m", state::make_shared_setup_status(),
                                                        options_for(broken)));
    ASSERT_FALSE(outcome);
    // A transport error mid-body gets the cut-short prefix followed by the reason.
    EXPECT_TRUE(outcome.error().message.starts_with("download interrompido: ")) << outcome.error().message;

    // Nothing arrives after the head: the read time-out is the stall limit.
    std::atomic<bool> release{false};
    TestHttpServer silent([&](const HttpRequest&, HttpConn& c) {
        c.head(200);
        // Holds the connection open for up to 3 s unless released, longer than the 1 s stall
        // limit.
        for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(10ms);
    });
    auto opts = options_for(silent);
    opts.stall_limit = 1000ms;
    outcome = run_task(models::pull_model_with_progress("m", state::make_shared_setup_status(), opts));
    // Releases the handler so that stopping the server does not wait out the loop.
    release = true;
    ASSERT_FALSE(outcome);
    // The 1000 ms limit appears in whole seconds in the message.
    EXPECT_EQ(outcome.error(), "download parado há 1 s");

    // Lines keep coming but the byte counts do not move.
    TestHttpServer chatty([](const HttpRequest&, HttpConn& c) {
        c.head(200);
        // The same counts every 50 ms for up to 3 s: lines keep arriving but the sum never moves,
        // so the 1 s limit trips first.
        for (int i = 0; i < 60; ++i) {
            if (!c.write("{\"digest\":\"a\",\"total\":10,\"completed\":1}\n")) return;
            std::this_thread::sleep_for(50ms);
        }
    });
    opts = options_for(chatty);
    opts.stall_limit = 1000ms;
    outcome = run_task(models::pull_model_with_progress("m", state::make_shared_setup_status(), opts));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "download parado há 1 s");

    TestHttpServer gone([](const HttpRequest&, HttpConn&) {});
    opts = options_for(gone);
    // Stopping the server before the pull closes its listening socket, so the connection fails.
    gone.stop();
    outcome = run_task(models::pull_model_with_progress("m", state::make_shared_setup_status(), opts));
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().message.starts_with("Pull request failed: ")) << outcome.error().message;
}

TEST(Pull, PublishesProgressAndTimeLeft) {
    std::atomic<bool> more{false}, release{false};
    TestHttpServer server([&](const HttpRequest&, HttpConn& c) {
        c.head(200);
        // Each state's line is sent again until the test moves on: a
        // publication only tries the record's lock, so one that meets the
        // test's own read of the record is skipped.
        c.write("{\"digest\":\"b\",\"total\":300}\n");
        // Repeats the zero-progress line until the test has seen the total and sets more.
        for (int i = 0; i < 500 && !more; ++i) {
            c.write("{\"digest\":\"a\",\"total\":100,\"completed\":0}\n");
            std::this_thread::sleep_for(10ms);
        }
        for (int i = 0; i < 500 && !release; ++i) {
            c.write("{\"digest\":\"a\",\"total\":100,\"completed\":50}\n");
            std::this_thread::sleep_for(10ms);
        }
        c.write("{\"status\":\"success\"}\n");
    });
    auto opts = options_for(server);
    // A zero gate and warm-up let every line publish and allow an estimate as soon as bytes grow.
    opts.publish_gate = 0ms;
    opts.eta_warm_up = 0ms;
    auto status = state::make_shared_setup_status();
    std::atomic<bool> finished{false};
    // The pull runs on its own thread while the test polls the record.
    std::thread puller([&] {
        EXPECT_TRUE(run_task(models::pull_model_with_progress("m", status, opts)));
        finished = true;
    });
    // 400 is a's 100 plus b's 300.
    EXPECT_TRUE(wait_for(status, [](const state::SetupStatus& s) { return s.download_total == 400; },
                         "the download's total in the status"));
    auto mid = snapshot(status);
    EXPECT_EQ(mid.download_done, 0u);
    // completed has not moved past its first value, so there is no estimate yet.
    EXPECT_EQ(mid.download_eta_secs, std::nullopt);  // nothing gained yet
    more = true;
    EXPECT_TRUE(wait_for(status, [](const state::SetupStatus& s) { return s.download_done == 50; },
                         "the downloaded bytes in the status"));
    mid = snapshot(status);
    EXPECT_EQ(mid.download_total, 400u);
    // 50 bytes gained since the first progress line give an estimate.
    EXPECT_TRUE(mid.download_eta_secs.has_value());
    // The server is still repeating the 50 line, so the pull has not ended.
    EXPECT_FALSE(finished);
    release = true;
    puller.join();
    const auto end = snapshot(status);
    EXPECT_EQ(end.download_done, 0u);
    EXPECT_EQ(end.download_total, 0u);
    EXPECT_EQ(end.download_eta_secs, std::nullopt);
}

TEST(Pull, PullCommand) {
    auto ok = stream_server({"{\"digest\":\"a\",\"total\":10,\"completed\":10}\n{\"status\":\"success\"}\n"});
    auto reply = run_task(models::pull_ollama_model(" qwen3.5:4b ", options_for(ok)));
    ASSERT_TRUE(reply) << reply.error();
    // The reply echoes the name exactly as given, spaces kept, with status ok.
    EXPECT_EQ(reply->dump(), R"({"model":" qwen3.5:4b ","status":"ok"})");
    EXPECT_EQ(ok.requests().at(0).body, R"({"name":" qwen3.5:4b ","stream":true})");

    auto failing = stream_server({"{\"error\":\"E\"}\n"});
    // Engine errors come back as the name and the engine's message after a fixed prefix.
    EXPECT_EQ(run_task(models::pull_ollama_model("llama3.2", options_for(failing))).error(),
              "Failed to pull llama3.2: E");
    auto two_lines = stream_server({"{\"error\":\"E1\\nE2\"}\n"});
    EXPECT_EQ(run_task(models::pull_ollama_model("llama\n3.2", options_for(two_lines))).error(),
              "Failed to pull llama\\n3.2: E1\\nE2");
    auto short_body = stream_server({});
    EXPECT_EQ(run_task(models::pull_ollama_model("llama3.2", options_for(short_body))).error(),
              "Failed to pull llama3.2: download interrompido antes do fim");

    // Too little space: the disk message alone, and no request is sent.
    auto untouched = stream_server({"{\"status\":\"success\"}\n"});
    auto opts = options_for(untouched);
    opts.disk_free = [] { return std::optional<std::uint64_t>(8); };
    // With 8 bytes free, the known tag gets the disk message as its whole error.
    EXPECT_EQ(run_task(models::pull_ollama_model("qwen3.5:9b", opts)).error(),
              *models::disk_space_message("qwen3.5:9b", 8));
    // The refusal happens before any request reaches the server.
    EXPECT_EQ(untouched.request_count(), 0);
    // A tag without a known size is pulled whatever the space.
    EXPECT_TRUE(run_task(models::pull_ollama_model("llama3.2", opts)));
    // The unknown tag reached the server despite the same 8 bytes.
    EXPECT_EQ(untouched.request_count(), 1);
}
