// The cloud-key and inference-source commands with a real gnome-keyring
// (run-with-keyring) and a scripted backend on 127.0.0.1 taking the reloads.
#include <gtest/gtest.h>

#include "bridge/cloud_key_store.hpp"
#include "bridge/commands.hpp"
#include "bridge/support_report.hpp"
#include "bridge/test_support.hpp"
#include "state/backend_port.hpp"

namespace zefo::bridge {
namespace {

using namespace testing;
using zefo::testing::Connection;
using zefo::testing::HttpServer;
using nlohmann::json;

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("ZEFO_HOME", home_.path().string()).set("ZEFO_API_KEY", "backend-key");
        saved_port_ = state::backend_port().load();
        state::backend_port().store(backend_.port());
        for (const std::string& name : managed_key_names()) ASSERT_TRUE(write_cloud_key(name, ""));
        for (const char* name : {"LMSTUDIO_API_KEY", "MY_SERVER_API_KEY", "OTHER_API_KEY"})
            ASSERT_TRUE(write_cloud_key(name, ""));
    }
    void TearDown() override { state::backend_port().store(saved_port_); }

    CommandAnswer call(const std::string& name, json args) {
        for (const BridgeCommand& c : commands_)
            if (c.name == name) return await(c.body(BridgeCall{name, std::move(args), std::nullopt, std::nullopt}));
        throw std::runtime_error("no command " + name);
    }
    std::optional<std::string> stored(const std::string& name) { return read_cloud_key(name).value(); }
    std::string file() { return services::testing::read_file(home_.path() / "inference.json"); }

    TempDir home_;
    EnvGuard env_;
    HttpServer backend_{[](const zefo::testing::Request&, Connection& c) { c.respond(200, "OK", R"({"status":"reloaded"})"); }};
    std::uint16_t saved_port_ = 8000;
    std::vector<BridgeCommand> commands_ = bridge_commands(SupportSettings{});
};

TEST_F(Settings, KeyStatusListsTheManagedNamesInOrder) {
    auto got = call("get_cloud_key_status", json::object());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(),
              R"([{"key":"ANTHROPIC_API_KEY","set":false},{"key":"GEMINI_API_KEY","set":false},)"
              R"({"key":"GOOGLE_API_KEY","set":false},{"key":"MINIMAX_API_KEY","set":false},)"
              R"({"key":"OPENAI_API_KEY","set":false},{"key":"OPENAI_CODEX_API_KEY","set":false},)"
              R"({"key":"OPENROUTER_API_KEY","set":false},{"key":"TAVILY_API_KEY","set":false}])");
}

TEST_F(Settings, SaveStoresTheTrimmedValueAndReloadsTheLocalBackend) {
    auto saved = call("save_cloud_key", {{"keyName", "OPENAI_API_KEY"}, {"keyValue", " \tsk-abc\x01" "def \n"}});
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_TRUE(saved->is_null());
    EXPECT_EQ(stored("OPENAI_API_KEY"), "sk-abc\x01" "def");
    auto status = call("get_cloud_key_status", json::object());
    EXPECT_EQ((*status)[4].dump(), R"({"key":"OPENAI_API_KEY","set":true})");

    ASSERT_TRUE(call("save_cloud_key", {{"keyName", "OPENAI_API_KEY"}, {"keyValue", "   "}}));
    EXPECT_EQ(stored("OPENAI_API_KEY"), std::nullopt);
    // A valid name outside the managed list is stored and reloaded, not listed.
    ASSERT_TRUE(call("save_cloud_key", {{"keyName", "OTHER_API_KEY"}, {"keyValue", "o"}}));
    EXPECT_EQ(call("get_cloud_key_status", json::object())->dump().find("OTHER"), std::string::npos);

    auto seen = backend_.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/cloud/reload");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer backend-key");
    EXPECT_EQ(seen[0].body, R"({"keys":{"OPENAI_API_KEY":"sk-abc\u0001def"}})");
    EXPECT_EQ(seen[1].body, R"({"keys":{"OPENAI_API_KEY":""}})");
    EXPECT_EQ(seen[2].body, R"({"keys":{"OTHER_API_KEY":"o"}})");
}

TEST_F(Settings, SaveRejectsABadNameBeforeAnythingHappens) {
    auto got = call("save_cloud_key", {{"keyName", "openai_api_key"}, {"keyValue", "x"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "Invalid API key name: openai_api_key");
    EXPECT_EQ(backend_.accepted(), 0);
}

TEST_F(Settings, TheReloadsOutcomeNeverChangesTheAnswer) {
    // Nothing listening, then a backend key that cannot be sent as a header.
    state::backend_port().store(HttpServer::unused_port());
    ASSERT_TRUE(call("save_cloud_key", {{"keyName", "GEMINI_API_KEY"}, {"keyValue", "g1"}}));
    state::backend_port().store(backend_.port());
    env_.set("ZEFO_API_KEY", "bad\nkey");
    ASSERT_TRUE(call("save_cloud_key", {{"keyName", "GEMINI_API_KEY"}, {"keyValue", "g2"}}));
    EXPECT_EQ(backend_.accepted(), 0);
    EXPECT_EQ(stored("GEMINI_API_KEY"), "g2");
    // A backend that never answers holds the answer for the reload's limit only.
    HttpServer hung([](const zefo::testing::Request&, Connection& c) { c.stall(std::chrono::milliseconds(60000)); });
    state::backend_port().store(hung.port());
    env_.set("ZEFO_API_KEY", "");
    ASSERT_TRUE(call("save_cloud_key", {{"keyName", "GEMINI_API_KEY"}, {"keyValue", "g3"}}));
    EXPECT_EQ(stored("GEMINI_API_KEY"), "g3");
    EXPECT_EQ(hung.requests().size(), 1u);
}

TEST_F(Settings, InferenceSourceChecksAndStores) {
    EXPECT_EQ(call("get_inference_source", json::object())->dump(), R"({"kind":"ollama"})");
    services::testing::write_file(home_.path() / "inference.json", "{not json");
    EXPECT_EQ(call("get_inference_source", json::object())->dump(), R"({"kind":"ollama"})");
    fs::remove(home_.path() / "inference.json");

    struct Case {
        json args;
        std::string error;
    } rejected[] = {
        {{{"kind", "Ollama"}}, R"(Unknown inference source kind: "Ollama")"},
        {{{"kind", " custom"}}, R"(Unknown inference source kind: " custom")"},
        {{{"kind", "a\"b\\c\n"}}, R"(Unknown inference source kind: "a\"b\\c\n")"},
        {{{"kind", "custom"}, {"host", "/v1/"}}, "A server URL is required for a custom endpoint."},
        {{{"kind", "custom"}, {"host", "http://h:1"}, {"model", ""}}, "A model name is required for a custom endpoint."},
        {{{"kind", "custom"}, {"host", "http://h:1"}, {"model", "m"}, {"engine", std::string(130, 'a')}, {"apiKey", "k"}},
         "Could not store the API key: Invalid API key name: " + std::string(130, 'A') + "_API_KEY"},
    };
    for (const Case& c : rejected) {
        auto got = call("set_inference_source", c.args);
        ASSERT_FALSE(got) << c.args.dump();
        EXPECT_EQ(got.error().message, c.error);
    }
    EXPECT_FALSE(fs::exists(home_.path() / "inference.json"));

    ASSERT_TRUE(call("set_inference_source",
                     {{"kind", "custom"}, {"host", "  http://10.0.0.2:1234/v1/ "}, {"model", "qwen"}, {"apiKey", " lm-key "}}));
    EXPECT_EQ(file(), "{\n  \"kind\": \"custom\",\n  \"model\": \"qwen\",\n  \"host\": \"http://10.0.0.2:1234\"\n}\n");
    EXPECT_EQ(stored("LMSTUDIO_API_KEY"), "lm-key");
    EXPECT_EQ(call("get_inference_source", json::object())->dump(),
              R"({"kind":"custom","model":"qwen","host":"http://10.0.0.2:1234"})");

    ASSERT_TRUE(call("set_inference_source",
                     {{"kind", "custom"}, {"host", "http://h"}, {"model", "m"}, {"engine", "My Server"}, {"apiKey", "ms"}}));
    EXPECT_EQ(stored("MY_SERVER_API_KEY"), "ms");
    EXPECT_EQ(call("get_inference_source", json::object())->dump(),
              R"({"kind":"custom","model":"m","host":"http://h","engine":"My Server"})");
    // An empty key leaves the stored one; blanks remove it.
    ASSERT_TRUE(call("set_inference_source", {{"kind", "custom"}, {"host", "http://h"}, {"model", "m"}, {"engine", "My Server"}, {"apiKey", ""}}));
    EXPECT_EQ(stored("MY_SERVER_API_KEY"), "ms");
    ASSERT_TRUE(call("set_inference_source", {{"kind", "custom"}, {"host", "http://h"}, {"model", "m"}, {"engine", "My Server"}, {"apiKey", "  "}}));
    EXPECT_EQ(stored("MY_SERVER_API_KEY"), std::nullopt);

    const auto reloads = backend_.requests().size();
    ASSERT_TRUE(call("set_inference_source", {{"kind", "ollama"}, {"model", "llama3"}, {"apiKey", "ignored"}}));
    EXPECT_EQ(call("get_inference_source", json::object())->dump(), R"({"kind":"ollama","model":"llama3"})");
    ASSERT_TRUE(call("set_inference_source", {{"kind", "ollama"}, {"model", ""}, {"host", nullptr}}));
    EXPECT_EQ(file(), "{\n  \"kind\": \"ollama\"\n}\n");
    EXPECT_EQ(backend_.requests().size(), reloads);
}

TEST_F(Settings, AFailedWriteOfTheSourceIsReported) {
    fs::create_directories(home_.path() / "inference.json");  // a folder in the file's place
    auto got = call("set_inference_source", {{"kind", "ollama"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message.rfind("Failed to save inference config: ", 0), 0u) << got.error().message;
}

TEST_F(Settings, SupportReportsLeaveStoredKeysOut) {
    ASSERT_TRUE(call("save_cloud_key", {{"keyName", "ANTHROPIC_API_KEY"}, {"keyValue", "sk-ant-0123456789"}}));
    Standin service("zefo-support", {});
    auto sent = await(compose_support_report(SupportSettings{service.url()}, std::nullopt, std::nullopt,
                                             "401 with sk-ant-0123456789 and backend-key"));
    ASSERT_TRUE(sent) << sent.error();
    const std::string body = (*sent)["body"];
    EXPECT_NE(body.find("401 with [redacted] and [redacted]"), std::string::npos) << body;
}

}  // namespace
}  // namespace zefo::bridge
