// Speech upload (multipart, status rule, Portuguese texts) and the savings
// upload (headers in order, status only), against servers on 127.0.0.1.
#include <gtest/gtest.h>

#include "bridge/commands.hpp"
#include "bridge/savings.hpp"
#include "bridge/speech.hpp"
#include "bridge/test_support.hpp"
#include "state/backend_port.hpp"

namespace zefo::bridge {
namespace {

using namespace testing;
using zefo::testing::Connection;
using zefo::testing::HttpServer;
using nlohmann::json;

const std::string kUnreachable(kSpeechUnreachable);

class Uploads : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("ZEFO_HOME", home_.path().string()).unset("ZEFO_API_KEY");
        saved_port_ = state::backend_port().load();
    }
    void TearDown() override { state::backend_port().store(saved_port_); }

    TempDir home_;
    EnvGuard env_;
    std::uint16_t saved_port_ = 8000;
};

TEST_F(Uploads, TranscribeSendsOneFilePartWithTheBytesUnchanged) {
    HttpServer server([](const zefo::testing::Request&, Connection& c) { c.respond(200, "OK", R"({"text":"oi"})"); });
    state::backend_port().store(server.port());
    env_.set("ZEFO_API_KEY", "k");
    std::string audio;
    for (int i = 0; i < 256; ++i) audio += static_cast<char>(i);
    auto got = await(transcribe_audio("", audio, "gravação.webm"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->dump(), R"({"text":"oi"})");
    auto empty = await(transcribe_audio("", "", ""));
    ASSERT_TRUE(empty) << empty.error();

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/speech/transcribe");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
    const std::string ct = seen[0].header("content-type");
    ASSERT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u) << ct;
    const std::string boundary = ct.substr(30);
    const std::string& body = seen[0].body;
    EXPECT_EQ(body.rfind("--" + boundary + "\r\n", 0), 0u);
    EXPECT_NE(body.find("Content-Disposition: form-data; name=\"file\"; filename=\"grava\xC3\xA7\xC3\xA3o.webm\""),
              std::string::npos);
    EXPECT_NE(body.find("Content-Type: audio/webm\r\n\r\n" + audio + "\r\n--" + boundary + "--"), std::string::npos);
    // One part only.
    EXPECT_EQ(body.find("--" + boundary, 1), body.find("\r\n--" + boundary + "--") + 2);
    EXPECT_NE(seen[1].body.find("name=\"file\"; filename=\"\"\r\nContent-Type: audio/webm\r\n\r\n\r\n--"), std::string::npos)
        << seen[1].body;
}

TEST_F(Uploads, TranscribeReadsTheReplyByItsStatus) {
    struct Case {
        int status;
        std::string content_type, body;
        bool ok;
        std::string expected;  // value JSON or error text
    } cases[] = {
        {200, "application/json", R"({"text":"olá"})", true, R"({"text":"olá"})"},
        {201, "application/json", "[]", true, "[]"},
        {200, "application/json", "", false, kUnreachable},
        {200, "text/plain", "ok", false, kUnreachable},
        {503, "application/json", R"({"detail":"Serviço de voz ocupado"})", false, "Serviço de voz ocupado"},
        {503, "application/json", R"({"detail":"  "})", false, "  "},
        {400, "application/json", R"({"detail":""})", false, "Não consegui entender a fala agora (erro 400). Tente de novo."},
        {422, "application/json", R"({"detail":[{"msg":"x"}]})", false, "Não consegui entender a fala agora (erro 422). Tente de novo."},
        {500, "text/html", "<html><body>oops</body></html>", false, "Não consegui entender a fala agora (erro 500). Tente de novo."},
        {500, "application/json", R"({"detail":5})", false, "Não consegui entender a fala agora (erro 500). Tente de novo."},
        {404, "application/json", R"(["detail"])", false, "Não consegui entender a fala agora (erro 404). Tente de novo."},
        {503, "application/json; charset=ISO-8859-1", "{\"detail\":\"n\xE3o\"}", false, "não"},
        {503, "application/json", "{\"detail\":\"n\xE3o\"}", false, "n\xEF\xBF\xBDo"},
    };
    for (const Case& c : cases) {
        HttpServer server([&](const zefo::testing::Request&, Connection& conn) {
            conn.respond(c.status, "X", c.body, "Content-Type: " + c.content_type + "\r\n");
        });
        auto got = await(transcribe_audio(server.url(""), "abc", "a.webm"));
        ASSERT_EQ(got.has_value(), c.ok) << c.status << " " << c.body;
        if (got) EXPECT_EQ(got->dump(), json::parse(c.expected).dump());
        else EXPECT_EQ(got.error(), c.expected) << c.status << " " << c.body;
    }
    // No reply, a refused connection and a reply cut off in its body.
    HttpServer cut([](const zefo::testing::Request&, Connection& c) {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"te");
        c.close();
    });
    for (const std::string& url : {cut.url(""), "http://127.0.0.1:" + std::to_string(HttpServer::unused_port())}) {
        auto got = await(transcribe_audio(url, "abc", "a.webm"));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), kUnreachable);
    }
    // A key the client cannot send fails the local upload without traffic.
    HttpServer local([](const zefo::testing::Request&, Connection& c) { c.respond(200, "OK", "{}"); });
    state::backend_port().store(local.port());
    env_.set("ZEFO_API_KEY", "bad\nkey");
    auto refused = await(transcribe_audio("", "abc", "a.webm"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kUnreachable);
    EXPECT_EQ(local.accepted(), 0);
}

TEST_F(Uploads, TranscribeTakesFiftyMegabytesToTheBackendStandIn) {
    Standin backend("zefo-backend", {});
    state::backend_port().store(backend.port());
    const std::string audio(50u * 1024 * 1024, '\x5a');
    auto got = await(transcribe_audio("", audio, "long.webm"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["bytes"], audio.size());
    EXPECT_EQ((*got)["content_type"], "audio/webm");
    EXPECT_EQ((*got)["filename"], "long.webm");
}

TEST_F(Uploads, SavingsSendsTheFourHeadersInOrderAndReadsOnlyTheStatus) {
    int status = 201;
    HttpServer server([&](const zefo::testing::Request&, Connection& c) {
        if (status == 500) {
            // An error reply whose body never ends: it is not read.
            c.write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1000\r\n\r\n{\"message\":");
            c.stall(std::chrono::milliseconds(60000));
            return;
        }
        c.respond(status, "X", status == 204 ? "" : R"({"message":"whatever"})");
    });
    for (int s : {200, 201, 204, 401, 409, 500}) {
        status = s;
        auto got = await(submit_savings(server.url(""), "anon-key", nlohmann::ordered_json::parse(R"({"anon_id":"a","b":1})")));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, s < 300) << s;
    }
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/rest/v1/savings_entries?on_conflict=anon_id");
    EXPECT_EQ(seen[0].body, R"({"anon_id":"a","b":1})");
    std::vector<std::pair<std::string, std::string>> four;
    for (const auto& [k, v] : seen[0].headers)
        if (k == "content-type" || k == "apikey" || k == "authorization" || k == "prefer") four.emplace_back(k, v);
    const std::vector<std::pair<std::string, std::string>> expected = {{"content-type", "application/json"},
                                                                       {"apikey", "anon-key"},
                                                                       {"authorization", "Bearer anon-key"},
                                                                       {"prefer", "resolution=merge-duplicates"}};
    EXPECT_EQ(four, expected);

    status = 201;
    ASSERT_TRUE(await(submit_savings(server.url("/"), "k", nullptr)).value());
    seen = server.requests();
    EXPECT_EQ(seen.back().target, "//rest/v1/savings_entries?on_conflict=anon_id");
    EXPECT_EQ(seen.back().body, "null");
}

TEST_F(Uploads, SavingsWithoutAddressOrKeySendsNothing) {
    HttpServer server([](const zefo::testing::Request&, Connection& c) { c.respond(201, "Created", ""); });
    EXPECT_FALSE(await(submit_savings("", "k", nullptr)).value());
    EXPECT_FALSE(await(submit_savings(server.url(""), "", nullptr)).value());
    auto bad_key = await(submit_savings(server.url(""), "k\n", nullptr));
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error().message.rfind("Supabase POST failed: ", 0), 0u);
    EXPECT_EQ(server.accepted(), 0);
    auto refused = await(submit_savings("http://127.0.0.1:" + std::to_string(HttpServer::unused_port()), "k", nullptr));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind("Supabase POST failed: ", 0), 0u);
    // Blanks are no empty address: they go on to the request and fail there.
    auto blanks = await(submit_savings("  ", "k", nullptr));
    ASSERT_FALSE(blanks);
    EXPECT_EQ(blanks.error().message.rfind("Supabase POST failed: ", 0), 0u);
}

TEST_F(Uploads, SavingsReachTheRestTableStandInOverTls) {
    CaFiles ca;
    TempDir rec;
    const fs::path record = rec.path() / "r.jsonl";
    Standin table("rest-table", ca.server_args(), {{"ZEFO_STANDIN_RECORD", record.string()}});
    env_.set("SSL_CERT_FILE", ca.ca());
    auto got = await(submit_savings(table.url("https"), "anon", nlohmann::ordered_json::parse(R"([{"anon_id":"x"}])")));
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got);
    auto seen = recorded_requests(record);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["body"], R"([{"anon_id":"x"}])");
    // The certificate is checked: without the test authority the upload fails.
    env_.unset("SSL_CERT_FILE");
    auto untrusted = await(submit_savings(table.url("https"), "anon", nullptr));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().message.rfind("Supabase POST failed: ", 0), 0u);
    EXPECT_EQ(recorded_requests(record).size(), 1u);
}

}  // namespace
}  // namespace zefo::bridge
