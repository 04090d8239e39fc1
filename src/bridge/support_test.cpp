// The support commands over the support transport, against the support
// stand-in on 127.0.0.1 over TLS (a test authority given through SSL_CERT_FILE).
#include <gtest/gtest.h>

#include "bridge/commands.hpp"
#include "bridge/support.hpp"
#include "bridge/test_support.hpp"

namespace zefo::bridge {
namespace {

using namespace testing;
using nlohmann::json;
using nlohmann::ordered_json;

class Support : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("ZEFO_HOME", (home_.path() / "data").string()).set("SSL_CERT_FILE", ca_.ca()).unset("ZEFO_API_KEY");
    }

    // A support stand-in with these test modes; its requests go to record_.
    std::unique_ptr<Standin> start(std::vector<std::pair<std::string, std::string>> env = {}) {
        env.emplace_back("ZEFO_STANDIN_RECORD", record_.string());
        auto s = std::make_unique<Standin>("zefo-support", ca_.server_args(), std::move(env));
        settings_.base_url = s->url("https");
        return s;
    }
    std::vector<json> bodies() {
        std::vector<json> out;
        for (const json& r : recorded_requests(record_)) out.push_back(json::parse(r["body"].get<std::string>()));
        return out;
    }
    CommandAnswer call(const std::string& name, json args) {
        auto commands = bridge_commands(settings_);
        for (const BridgeCommand& c : commands)
            if (c.name == name) return await(c.body(BridgeCall{name, std::move(args), std::nullopt, std::nullopt}));
        throw std::runtime_error("no command " + name);
    }

    CaFiles ca_;
    TempDir home_;
    EnvGuard env_;
    fs::path record_ = home_.path() / "requests.jsonl";
    SupportSettings settings_;
};

TEST_F(Support, BodiesCarryTheInstallationIdAndTheOperationsKeys) {
    auto service = start();
    ASSERT_TRUE(call("support_thread", json::object()));
    ASSERT_TRUE(call("support_thread", {{"after", 0}, {"markRead", nullptr}}));
    ASSERT_TRUE(call("support_thread", {{"after", -1}, {"markRead", true}}));
    auto sent = call("support_send", {{"body", "  olá, preciso de ajuda  "}});
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ((*sent)["body"], "  olá, preciso de ajuda  ");
    ASSERT_TRUE(call("support_send", {{"body", ""}}));
    auto thread = call("support_thread", {{"after", 1}});
    ASSERT_TRUE(thread);
    EXPECT_EQ((*thread)["messages"].size(), 1u);  // the message after id 1

    const std::string id = (bodies()[0])["installation_id"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(services::testing::read_file(home_.path() / "data" / "installation-id"), id + "\n");
    const std::vector<std::string> expected = {
        R"({"installation_id":"ID","mark_read":false})", R"({"after":0,"installation_id":"ID","mark_read":false})",
        R"({"after":-1,"installation_id":"ID","mark_read":true})", R"({"body":"  olá, preciso de ajuda  ","installation_id":"ID"})",
        R"({"body":"","installation_id":"ID"})", R"({"after":1,"installation_id":"ID","mark_read":false})"};
    auto got = bodies();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        std::string want = expected[i];
        want.replace(want.find("ID"), 2, id);
        EXPECT_EQ(got[i].dump(), json::parse(want).dump());
    }
    for (const json& r : recorded_requests(record_)) {
        EXPECT_EQ(r["method"], "POST");
        EXPECT_EQ(r["headers"]["content-type"], "application/json");
    }
    EXPECT_EQ(recorded_requests(record_)[0]["target"], "/v1/support/thread");
    EXPECT_EQ(recorded_requests(record_)[3]["target"], "/v1/support/messages");

    // Another data home is another installation.
    TempDir other;
    env_.set("ZEFO_HOME", other.path().string());
    ASSERT_TRUE(call("update_order", json::object()));
    EXPECT_NE(bodies().back()["installation_id"], id);
    EXPECT_EQ(recorded_requests(record_).back()["target"], "/v1/update-order");
    EXPECT_EQ(bodies().back().size(), 1u);  // the identification alone
}

TEST_F(Support, OrderedAtCountsOnlyAsASigned64BitInteger) {
    struct Case {
        const char* reply;
        const char* result;
    } cases[] = {
        {R"({"ordered_at":5})", "5"},
        {R"({"ordered_at":-3})", "-3"},
        {R"({"ordered_at":9223372036854775807})", "9223372036854775807"},
        {R"({"ordered_at":9223372036854775808})", "null"},
        {R"({"ordered_at":1.0})", "null"},
        {R"({"ordered_at":1e9})", "null"},
        {R"({"ordered_at":"5"})", "null"},
        {R"({"ordered_at":true})", "null"},
        {R"({"other":1})", "null"},
        {R"([{"ordered_at":5}])", "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(ordered_at_of(ordered_json::parse(c.reply)).dump(), c.result) << c.reply;

    auto service = start({{"ZEFO_STANDIN_ORDERED_AT", "-3"}});
    auto got = call("update_order", json::object());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->dump(), "-3");
}

TEST_F(Support, FailuresRejectWithTheTransportsErrorValue) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        std::string message_start;
    } cases[] = {
        {{{"ZEFO_STANDIN_HTML", "1"}}, "Invalid response from the support service: "},
        {{{"ZEFO_STANDIN_CLOSE", "1"}}, "Support service unreachable: "},
        {{{"ZEFO_STANDIN_STATUS", "503"}}, "Support service answered 503 Service Unavailable"},
    };
    for (const Case& c : cases) {
        auto service = start(c.env);
        for (const char* command : {"support_thread", "update_order"}) {
            auto got = call(command, json::object());
            ASSERT_FALSE(got) << command;
            ASSERT_TRUE(got.error().value) << command;
            const ordered_json& value = *got.error().value;
            EXPECT_EQ(value["message"].get<std::string>().rfind(c.message_start, 0), 0u) << value.dump();
            EXPECT_EQ(got.error().message, value["message"]);
            EXPECT_EQ(value["message"].get<std::string>().find('\n'), std::string::npos);
        }
    }
    // A service that never answers ends at the transport's limit.
    auto silent = start({{"ZEFO_STANDIN_SILENT", "1"}});
    settings_.timeout = std::chrono::milliseconds(500);
    auto got = call("support_send", {{"body", "x"}});
    ASSERT_FALSE(got);
    EXPECT_EQ((*got.error().value)["message"].get<std::string>().rfind("Support service unreachable: ", 0), 0u);
    // A certificate the client does not trust.
    settings_.timeout = std::chrono::milliseconds(20000);
    auto service = start();
    env_.unset("SSL_CERT_FILE");
    auto untrusted = call("support_thread", json::object());
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().message.rfind("Support service unreachable: ", 0), 0u);
}

TEST_F(Support, NoInstallationIdMeansNothingIsSent) {
    auto service = start();
    // The data home's place is taken by a file: the id can be neither read nor made.
    services::testing::write_file(home_.path() / "data", "not a folder");
    auto got = call("support_send", {{"body", "x"}});
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().value);
    EXPECT_EQ((*got.error().value)["message"].get<std::string>().rfind("Support installation id unavailable: ", 0), 0u)
        << got.error().value->dump();
    EXPECT_TRUE(recorded_requests(record_).empty());

    // A damaged id file is replaced by a fresh id.
    fs::remove(home_.path() / "data");
    services::testing::write_file(home_.path() / "data" / "installation-id", "garbage");
    ASSERT_TRUE(call("update_order", json::object()));
    EXPECT_EQ(services::testing::read_file(home_.path() / "data" / "installation-id").size(), 33u);
}

}  // namespace
}  // namespace zefo::bridge
