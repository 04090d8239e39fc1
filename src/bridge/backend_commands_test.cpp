// The backend commands as the command table runs them: arguments first, then
// one request to the backend stand-in or a scripted server on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>

#include "bridge/commands.hpp"
#include "bridge/memory_search.hpp"
#include "bridge/test_support.hpp"
#include "state/backend_port.hpp"

namespace zefo::bridge {
namespace {

using namespace testing;
using zefo::testing::Connection;
using zefo::testing::HttpServer;
using nlohmann::json;

// Runs one command of the bridge's list with these JSON arguments.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("ZEFO_HOME", home_.path().string()).unset("ZEFO_API_KEY");
        saved_port_ = state::backend_port().load();
    }
    void TearDown() override { state::backend_port().store(saved_port_); }

    CommandAnswer call(const std::string& name, json args) {
        for (const BridgeCommand& c : commands_)
            if (c.name == name) {
                BridgeCall bc;
                bc.command = name;
                bc.args = std::move(args);
                return await(c.body(std::move(bc)));
            }
        throw std::runtime_error("no command " + name);
    }

    TempDir home_;
    EnvGuard env_;
    std::uint16_t saved_port_ = 8000;
    SupportSettings support_{"http://127.0.0.1:1"};
    std::vector<BridgeCommand> commands_ = bridge_commands(support_);
};

TEST_F(Commands, TheListHoldsTheTwentyThreeCommands) {
    std::vector<std::string> names;
    for (const auto& c : commands_) names.push_back(c.name);
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected = {
        "check_health",        "fetch_agents",         "fetch_energy",          "fetch_learning_policy",
        "fetch_learning_stats", "fetch_memory_stats",  "fetch_models",          "fetch_savings",
        "fetch_telemetry",     "fetch_trace",          "fetch_traces",          "get_cloud_key_status",
        "get_inference_source", "save_cloud_key",      "search_memory",         "set_inference_source",
        "speech_health",       "submit_savings",       "support_report",        "support_send",
        "support_thread",      "transcribe_audio",     "update_order"};
    EXPECT_EQ(names, expected);
}

TEST_F(Commands, ReadCommandsGetTheirPathFromTheBackendStandIn) {
    TempDir rec;
    const fs::path record = rec.path() / "requests.jsonl";
    Standin backend("zefo-backend", {"--model", "qwen3:0.6b"},
                    {{"ZEFO_API_KEY", "k-123"}, {"ZEFO_STANDIN_RECORD", record.string()}});
    state::backend_port().store(backend.port());
    env_.set("ZEFO_API_KEY", "k-123");
    struct Case {
        const char* command;
        json args;
        const char* target;
        const char* member;  // a member of the stand-in's reply
    } cases[] = {
        {"check_health", {{"apiUrl", ""}}, "/health", "status"},
        {"fetch_energy", {{"apiUrl", ""}}, "/v1/telemetry/energy", "watts_avg"},
        {"fetch_telemetry", {{"apiUrl", "  "}}, "/v1/telemetry/stats", "requests"},
        {"fetch_traces", {{"apiUrl", ""}, {"limit", 0}}, "/v1/traces?limit=0", "traces"},
        {"fetch_traces", {{"apiUrl", ""}, {"limit", 4294967295u}}, "/v1/traces?limit=4294967295", "traces"},
        {"fetch_trace", {{"apiUrl", ""}, {"traceId", "trace-2"}}, "/v1/traces/trace-2", "steps"},
        {"fetch_trace", {{"apiUrl", ""}, {"traceId", ""}}, "/v1/traces/", "detail"},
        {"fetch_learning_stats", {{"apiUrl", ""}}, "/v1/learning/stats", "episodes"},
        {"fetch_learning_policy", {{"apiUrl", ""}}, "/v1/learning/policy", "policy"},
        {"fetch_memory_stats", {{"apiUrl", ""}}, "/v1/memory/stats", "items"},
        {"fetch_agents", {{"apiUrl", ""}}, "/v1/agents", "agents"},
        {"fetch_models", {{"apiUrl", ""}}, "/v1/models", "data"},
        {"fetch_savings", {{"apiUrl", ""}}, "/v1/savings", "tokens_saved"},
        {"speech_health", {{"apiUrl", "///"}}, "/v1/speech/health", "engine"},
    };
    for (const Case& c : cases) {
        auto got = call(c.command, c.args);
        ASSERT_TRUE(got) << c.command << ": " << got.error().message;
        EXPECT_TRUE(got->contains(c.member)) << c.command << ": " << got->dump();
    }
    auto seen = recorded_requests(record);
    ASSERT_EQ(seen.size(), std::size(cases));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i]["method"], "GET");
        EXPECT_EQ(seen[i]["target"], cases[i].target);
        EXPECT_EQ(seen[i]["headers"].value("authorization", ""), "Bearer k-123") << cases[i].target;
    }
}

TEST_F(Commands, ArgumentErrorsRejectBeforeAnyRequest) {
    HttpServer server([](const zefo::testing::Request&, Connection& c) { c.respond(200, "OK", "{}"); });
    state::backend_port().store(server.port());
    const std::string pre = "invalid args `";
    struct Case {
        const char* command;
        json args;
        std::string error;  // exact text, or its start when it ends in ": "
    } cases[] = {
        {"fetch_models", json::object(),
         "invalid args `apiUrl` for command `fetch_models`: command fetch_models missing required key apiUrl"},
        {"fetch_models", {{"apiUrl", 5}},
         "invalid args `apiUrl` for command `fetch_models`: invalid type: integer `5`, expected a string"},
        {"fetch_traces", {{"apiUrl", ""}}, "invalid args `limit` for command `fetch_traces`: command fetch_traces missing required key limit"},
        {"fetch_traces", {{"apiUrl", ""}, {"limit", -1}}, "invalid args `limit` for command `fetch_traces`: invalid value: integer `-1`, expected u32"},
        {"fetch_traces", {{"apiUrl", ""}, {"limit", 2.5}}, "invalid args `limit` for command `fetch_traces`: "},
        {"fetch_traces", {{"apiUrl", ""}, {"limit", "20"}}, "invalid args `limit` for command `fetch_traces`: "},
        {"fetch_traces", {{"apiUrl", ""}, {"limit", nullptr}}, "invalid args `limit` for command `fetch_traces`: "},
        {"fetch_traces", {{"limit", 1}}, "invalid args `apiUrl` for command `fetch_traces`: "},
        {"fetch_trace", {{"apiUrl", ""}, {"traceId", 7}}, "invalid args `traceId` for command `fetch_trace`: "},
        {"search_memory", {{"apiUrl", ""}, {"query", "q"}, {"topK", -1}}, "invalid args `topK` for command `search_memory`: "},
        {"search_memory", {{"apiUrl", ""}, {"query", "q"}, {"topK", 2.5}}, "invalid args `topK` for command `search_memory`: "},
        {"search_memory", {{"apiUrl", ""}, {"query", "q"}, {"topK", "5"}}, "invalid args `topK` for command `search_memory`: "},
        {"search_memory", {{"apiUrl", ""}, {"query", 1}, {"topK", 5}}, "invalid args `query` for command `search_memory`: "},
        {"transcribe_audio", {{"apiUrl", ""}, {"audioData", {1, 256}}, {"filename", "a.webm"}},
         "invalid args `audioData` for command `transcribe_audio`: invalid value: integer `256`, expected u8"},
        {"transcribe_audio", {{"apiUrl", ""}, {"audioData", {-1}}, {"filename", "a.webm"}},
         "invalid args `audioData` for command `transcribe_audio`: "},
        {"transcribe_audio", {{"apiUrl", ""}, {"audioData", "AAA="}, {"filename", "a.webm"}},
         "invalid args `audioData` for command `transcribe_audio`: "},
        {"transcribe_audio", {{"apiUrl", ""}, {"audioData", json::array()}}, "invalid args `filename` for command `transcribe_audio`: "},
        {"submit_savings", {{"supabaseUrl", server.url("")}, {"supabaseKey", "k"}},
         "invalid args `payload` for command `submit_savings`: command submit_savings missing required key payload"},
        {"submit_savings", {{"supabaseUrl", 1}, {"supabaseKey", "k"}, {"payload", 1}}, "invalid args `supabaseUrl` for command `submit_savings`: "},
        {"support_thread", {{"after", 2.5}}, "invalid args `after` for command `support_thread`: "},
        {"support_thread", {{"after", "10"}}, "invalid args `after` for command `support_thread`: "},
        {"support_thread", {{"after", 9223372036854775808u}}, "invalid args `after` for command `support_thread`: "},
        {"support_thread", {{"markRead", 1}}, "invalid args `markRead` for command `support_thread`: "},
        {"support_send", json::object(), "invalid args `body` for command `support_send`: command support_send missing required key body"},
        {"support_report", {{"error", false}}, "invalid args `error` for command `support_report`: "},
        {"save_cloud_key", {{"keyName", "OPENAI_API_KEY"}}, "invalid args `keyValue` for command `save_cloud_key`: "},
        {"set_inference_source", {{"model", "m"}}, "invalid args `kind` for command `set_inference_source`: "},
        {"set_inference_source", {{"kind", "custom"}, {"apiKey", 3}}, "invalid args `apiKey` for command `set_inference_source`: "},
    };
    for (const Case& c : cases) {
        auto got = call(c.command, c.args);
        ASSERT_FALSE(got) << c.command << " " << c.args.dump();
        if (c.error.ends_with(": ")) EXPECT_EQ(got.error().message.rfind(c.error, 0), 0u) << got.error().message;
        else EXPECT_EQ(got.error().message, c.error);
        EXPECT_FALSE(got.error().value);
    }
    EXPECT_EQ(server.accepted(), 0);
    EXPECT_FALSE(fs::exists(home_.path() / "inference.json"));
    EXPECT_FALSE(fs::exists(home_.path() / "installation-id"));
}

TEST_F(Commands, SearchMemoryPostsItsCompactBody) {
    HttpServer server([](const zefo::testing::Request& r, Connection& c) {
        if (r.target == "/v1/memory/search") c.respond(422, "Unprocessable Entity", R"({"detail":[{"msg":"x"}]})");
        else c.respond(200, "OK", "");
    });
    state::backend_port().store(server.port());
    env_.set("ZEFO_API_KEY", "k");
    auto got = call("search_memory", {{"apiUrl", ""}, {"query", "usu\xC3\xA1rio \"x\"\n"}, {"topK", 5}});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->dump(), R"({"detail":[{"msg":"x"}]})");
    auto remote = call("search_memory", {{"apiUrl", "http://localhost:" + std::to_string(server.port())}, {"query", ""}, {"topK", 0}});
    ASSERT_TRUE(remote);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "{\"query\":\"usu\xC3\xA1rio \\\"x\\\"\\n\",\"top_k\":5}");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
    EXPECT_EQ(seen[1].body, R"({"query":"","top_k":0})");
    EXPECT_EQ(seen[1].header("authorization"), "");

    // An empty 200 body is no JSON.
    HttpServer empty([](const zefo::testing::Request&, Connection& c) { c.respond(200, "OK", ""); });
    auto none = call("search_memory", {{"apiUrl", empty.url("")}, {"query", "q"}, {"topK", 1}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message.rfind("Invalid response: ", 0), 0u);
}

TEST_F(Commands, AHungBackendHoldsOnlyItsOwnCall) {
    HttpServer server([&](const zefo::testing::Request& r, Connection& c) {
        if (r.target == "/v1/agents") c.stall(std::chrono::milliseconds(60000));
        else c.respond(200, "OK", R"({"ok":true})");
    });
    state::backend_port().store(server.port());
    // Ten hung calls in flight, then the other commands still answer at once.
    std::vector<std::shared_ptr<std::atomic<bool>>> done;
    for (int i = 0; i < 10; ++i) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        done.push_back(flag);
        const auto& body = commands_[8].body;  // fetch_agents
        ASSERT_EQ(commands_[8].name, "fetch_agents");
        BridgeCall bc{"fetch_agents", json{{"apiUrl", ""}}, std::nullopt, std::nullopt};
        rt::spawn([](BridgeBody b, BridgeCall c, std::shared_ptr<std::atomic<bool>> f) -> rt::Task<void> {
            (void)co_await b(std::move(c));
            f->store(true);
        }(body, std::move(bc), flag));
    }
    for (int i = 0; i < 20; ++i) {
        auto got = call("fetch_models", {{"apiUrl", ""}});
        ASSERT_TRUE(got) << got.error().message;
    }
    for (const auto& f : done) EXPECT_FALSE(f->load());
}

}  // namespace
}  // namespace zefo::bridge
