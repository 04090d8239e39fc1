// Layout of the support report, and the report sent with the start-up state
// and the backend's output, keys left out.
#include "bridge/support_report.hpp"

#include <gtest/gtest.h>

#include "bridge/test_support.hpp"
#include "config/build_settings.hpp"
#include "state/backend_manager.hpp"

namespace zefo::bridge {
namespace {

using namespace testing;
using nlohmann::json;

const std::string kHeader = "\xE2\x9A\xA0\xEF\xB8\x8F Erro no Zefo (enviado pelo bot\xC3\xA3o Enviar ao suporte)\n";
const std::string kVersion = "\n\n" + report_version_text();
const std::string kHeading = "\n\n\xC3\x9Altimas linhas do servidor:\n";

std::size_t chars(const std::string& s) {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

TEST(SupportReportText, Layout) {
    EXPECT_EQ(chars(kHeader), 55u);
    EXPECT_EQ(chars(kHeading), 30u);
    EXPECT_EQ(report_version_text().rfind("Vers\xC3\xA3o " + std::string(config::build::app_version) + " \xC2\xB7 linux ", 0),
              0u);
    EXPECT_EQ(support_report_text("x", "", ""), kHeader + "x" + kVersion);
    EXPECT_EQ(support_report_text(" \n\t", "", ""), kHeader + kVersion);
    EXPECT_EQ(support_report_text("\n  a\nb  \r\n", "  ", " \n "), kHeader + "a\nb" + kVersion);
    // 800 characters of two bytes each: the first 700 stay, unmarked.
    std::string long_error;
    for (int i = 0; i < 800; ++i) long_error += "\xC3\xA9";
    EXPECT_EQ(support_report_text(long_error, "", ""), kHeader + long_error.substr(0, 1400) + kVersion);
    EXPECT_EQ(support_report_text("e", "  ready ok  ", ""), kHeader + "e" + kVersion + "\nIn\xC3\xAD" "cio do app: ready ok");
}

TEST(SupportReportText, StatusLine) {
    state::SetupStatus s;
    s.phase = "server";
    s.detail = "Subindo";
    EXPECT_EQ(report_status_line(s), "server Subindo");
    s.download_error = "sem rede";
    EXPECT_EQ(report_status_line(s), "server Subindo \xC2\xB7 sem rede");
    s.error = "falhou";
    EXPECT_EQ(report_status_line(s), "server Subindo \xC2\xB7 falhou");
}

TEST(SupportReportText, ServerLines) {
    std::string output;
    for (int i = 1; i <= 20; ++i) output += "line " + std::to_string(i) + "\r\n" + (i % 5 == 0 ? "   \n\n" : "");
    std::string expected_tail;
    for (int i = 6; i <= 20; ++i) expected_tail += (i > 6 ? "\n" : "") + std::string("line ") + std::to_string(i);
    EXPECT_EQ(support_report_text("x", "", output), kHeader + "x" + kVersion + kHeading + expected_tail);
    EXPECT_EQ(support_report_text("x", "", "last\r"), kHeader + "x" + kVersion + kHeading + "last\r");
    EXPECT_EQ(support_report_text("x", "", " \n\t\n"), kHeader + "x" + kVersion);
}

TEST(SupportReportText, TheServerTailFillsUpTo2000Characters) {
    const std::string tail(3000, 't');  // one long line
    // The start-up line "\nInício do app: " + status pads the report (the
    // error alone is cut at 700) to `before` characters ahead of the server section.
    const std::size_t fixed = chars(kHeader + kVersion) + 16;
    auto with_before = [&](std::size_t before) {
        return support_report_text("", std::string(before - fixed, 's'), tail);
    };
    const std::string r1000 = with_before(1000);
    EXPECT_EQ(chars(r1000), 2000u);
    EXPECT_TRUE(r1000.ends_with(kHeading + std::string(970, 't')));
    const std::string r1969 = with_before(1969);
    EXPECT_TRUE(r1969.ends_with(kHeading + "t"));
    EXPECT_EQ(chars(r1969), 2000u);
    EXPECT_EQ(with_before(1970).find("servidor"), std::string::npos);
    // Longer pieces before the section are never shortened.
    const std::string status(2500, 's');
    const std::string big = support_report_text("e", status, tail);
    EXPECT_GT(chars(big), 2000u);
    EXPECT_EQ(big.find("servidor"), std::string::npos);
}

TEST(SupportReportText, Redaction) {
    EXPECT_EQ(redact_secrets("a sk-12345678 b sk-12345678", {"sk-12345678", "short", ""}), "a [redacted] b [redacted]");
    EXPECT_EQ(redact_secrets("short", {"short"}), "short");
    const std::pair<const char*, const char*> texts[] = {
        // Addresses with a scheme.
        {"servidor http://ana:s3nha@10.0.0.5:8080/v1 caiu", "servidor http://[redacted]@10.0.0.5:8080/v1 caiu"},
        {"https://token@host e ftp://u:p@a@b/x?q=c@d", "https://[redacted]@host e ftp://[redacted]@b/x?q=c@d"},
        {"\"http://u:p@h\"", "\"http://[redacted]@h\""},
        {"http://@host", "http://[redacted]@host"},
        {"http://ana:s3nha%40host/v1", "http://[redacted]%40host/v1"},
        // Escaped in JSON text, a backslash of the password included.
        {R"({"url":"http:\/\/ana:s3nha@host\/v1"})", R"({"url":"http:\/\/[redacted]@host\/v1"})"},
        {R"("http:\/\/ana:p\\ss@host")", R"("http:\/\/[redacted]@host")"},
        // Percent-encoded inside another address.
        {"/login?next=http%3A%2F%2Fana%3As3nha%40host%2Fv1&x=a%40b",
         "/login?next=http%3A%2F%2F[redacted]%40host%2Fv1&x=a%40b"},
        {"http%3a%2f%2fana%3as3nha%40host", "http%3a%2f%2f[redacted]%40host"},
        // Without a scheme, only with a password.
        {"proxy ana:s3nha@10.0.0.5:3128 falhou", "proxy [redacted]@10.0.0.5:3128 falhou"},
        {"db 'ana:p@ss@db:5432'", "db '[redacted]@db:5432'"},
        {"proxy ana%3As3nha%40host", "proxy [redacted]%40host"},
        // Authorization headers, as curl, a printed dictionary and escaped JSON show them.
        {"> Authorization: Basic dXNlcjpwYXNz\r\n> Accept: */*", "> Authorization: Basic [redacted]\r\n> Accept: */*"},
        {"AUTHORIZATION:  bearer eyJhbGci.eyJzdWIi.c2ln-_ fim", "AUTHORIZATION:  bearer [redacted] fim"},
        {"{'Authorization': 'Bearer sk-abc_123', 'Accept': 'x'}",
         "{'Authorization': 'Bearer [redacted]', 'Accept': 'x'}"},
        {R"({\"Proxy-Authorization\": \"Basic YTpi\/Yw==\"})", R"({\"Proxy-Authorization\": \"Basic [redacted]\"})"},
        // No credentials: left as they are.
        {"http://host/path@x mail a@b.com :// @", "http://host/path@x mail a@b.com :// @"},
        {"escreva para suporte@zefo.app ou mailto:ana.silva@example.com",
         "escreva para suporte@zefo.app ou mailto:ana.silva@example.com"},
        {"git@github.com:zefo/app.git 12:00:01 http://[::1]:8080/v1 qwen3.5:4b",
         "git@github.com:zefo/app.git 12:00:01 http://[::1]:8080/v1 qwen3.5:4b"},
        {"Authorization failed: Basic auth off; Authorization: Bearer",
         "Authorization failed: Basic auth off; Authorization: Bearer"},
    };
    for (const auto& [in, out] : texts) EXPECT_EQ(redact_credentials(in), out) << in;
}

TEST(SupportReport, ComposedFromTheRecordsAndSentWithoutKeys) {
    CaFiles ca;
    TempDir home;
    EnvGuard env;
    env.set("ZEFO_HOME", home.path().string()).set("SSL_CERT_FILE", ca.ca()).set("ZEFO_API_KEY", "backend-key-0123");
    // No key store here (its keys are left out by the keyring test).
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zefo-no-bus");
    const fs::path record = home.path() / "r.jsonl";
    Standin service("zefo-support", ca.server_args(), {{"ZEFO_STANDIN_RECORD", record.string()}});
    SupportSettings settings{service.url("https")};

    auto status = state::make_shared_setup_status();
    auto backend = state::make_shared_backend_manager();
    auto fill = [](state::SharedSetupStatus s, state::SharedBackendManager b) -> rt::Task<void> {
        auto st = co_await s.lock();
        st->phase = "server";
        st->detail = "Aguardando";
        st->error = "Falhou com backend-key-0123 em http://ana:s3nha@10.0.0.5:8080";
        st.unlock();
        auto manager = co_await b.lock();
        auto tail = co_await manager->log_tail.lock();
        *tail = "INFO ok\nERROR boom ana:s3nha@db:5432\nDEBUG authorization: Basic YW5hOnMzbmhh\n";
    };
    ASSERT_TRUE(rt::block_on(fill(status, backend), 10s));

    auto got = await(compose_support_report(settings, status, backend, "  Erro: chave backend-key-0123  "));
    ASSERT_TRUE(got) << got.error();
    const std::string expected = kHeader + "Erro: chave [redacted]" + kVersion +
                                 "\nIn\xC3\xAD" "cio do app: server Aguardando \xC2\xB7 Falhou com [redacted] em http://[redacted]@10.0.0.5:8080" +
                                 kHeading +
                                 "INFO ok\nERROR boom [redacted]@db:5432\nDEBUG authorization: Basic [redacted]";
    EXPECT_EQ((*got)["body"], expected);
    auto sent = recorded_requests(record);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["target"], "/v1/support/messages");
    EXPECT_EQ(sent[0]["body"].get<std::string>().find("backend-key-0123"), std::string::npos);

    // Without the records the report still goes out, with neither section.
    auto bare = await(compose_support_report(settings, std::nullopt, std::nullopt, "x"));
    ASSERT_TRUE(bare);
    EXPECT_EQ((*bare)["body"], kHeader + "x" + kVersion);
}

}  // namespace
}  // namespace zefo::bridge
