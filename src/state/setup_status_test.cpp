/*
 * Checks the exact JSON text of the setup record and of the auth answer, and checks that the
 * command readers see the shared record as of its last release, even while a holder is changing
 * it.
 */
#include "state/setup_status.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "state/api_auth.hpp"
#include "state/backend_port.hpp"
#include "state/test_support.hpp"

namespace zefo::state {
namespace {

// The text the bridge writes for a value.
std::string text(const nlohmann::ordered_json& value) {
    // Compares compact text, so key order and number formatting are checked, not just values.
    return compact_json(value);
}

TEST(SetupStatus, InitialRecordSerialisesExactly) {
    EXPECT_EQ(text(setup_status_json(new_setup_status())),
              R"({"phase":"starting","detail":"Iniciando...","ollama_ready":false,"server_ready":false,)"
              R"("model_ready":false,"error":null,"source":"ollama","download_done":0,"download_total":0,)"
              R"("download_eta_secs":null,"model":"","download_error":null,"ram_gb":0.0})");
}

TEST(SetupStatus, ValuesEscapesAndNumbers) {
    SetupStatus s = new_setup_status();
    s.phase = "ready";
    s.error = "Falhou \"x\"\n\nDetalhes técnicos:\n\tC:\\zefo \x01";
    // The largest uint64 must come out as an exact integer, not rounded through double.
    s.download_done = 18446744073709551615ull;
    s.download_total = 7;
    // An empty download_error is present text, so it must serialise as "" and not as null.
    s.download_error = "";
    s.model = "qwen3:8b";
    s.ram_gb = 16.0;
    s.server_ready = true;
    const std::string json = text(setup_status_json(s));
    EXPECT_NE(json.find(R"("error":"Falhou \"x\"\n\nDetalhes técnicos:\n\tC:\\zefo \u0001")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("download_done":18446744073709551615,"download_total":7,"download_eta_secs":null)"),
              std::string::npos);
    EXPECT_NE(json.find(R"("download_error":"","ram_gb":16.0})"), std::string::npos);
    EXPECT_NE(json.find(R"("server_ready":true)"), std::string::npos);

    s.download_eta_secs = 42;
    for (auto [ram, shown] : std::vector<std::pair<double, std::string>>{
             {8.0, "8.0"}, {15.5, "15.5"}, {0.1, "0.1"}, {NAN, "null"}, {INFINITY, "null"}}) {
        s.ram_gb = ram;
        const std::string j = text(setup_status_json(s));
        EXPECT_NE(j.find(R"("download_eta_secs":42)"), std::string::npos);
        // ram_gb is the last key, so rfind(':') finds its colon and the rest must be the value
        // plus the closing brace: 15.5 gives "15.5}", NaN gives "null}".
        EXPECT_EQ(j.substr(j.rfind(':') + 1), shown + "}") << ram;
    }
}

// In private mode the key is sent empty until ready; outside private mode the key is sent whatever
// ready says, including an empty one.
TEST(ApiAuth, KeyWithheldInPrivateModeUntilReady) {
    struct Case {
        bool priv, ready;
        std::string key, json;
    } cases[] = {
        {true, false, "k1", R"({"base":"http://127.0.0.1:8000","apiKey":"","private":true,"ready":false})"},
        {true, true, "k1", R"({"base":"http://127.0.0.1:8000","apiKey":"k1","private":true,"ready":true})"},
        {false, false, "cfg", R"({"base":"http://127.0.0.1:8000","apiKey":"cfg","private":false,"ready":false})"},
        {false, true, "", R"({"base":"http://127.0.0.1:8000","apiKey":"","private":false,"ready":true})"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(api_auth_json(make_api_auth(8000, c.key, c.priv, c.ready))), c.json);
    EXPECT_EQ(make_api_auth(8003, "", false, false).base, "http://127.0.0.1:8003");
}

TEST(StatusCommands, ReadTheSharedRecord) {
    testing::TempDir home;
    testing::EnvGuard env;
    env.set("ZEFO_HOME", home.path().string()).set("ZEFO_API_KEY", "secret-key");
    SharedSetupStatus status = make_shared_setup_status();
    EXPECT_EQ(get_setup_status(status), setup_status_json(new_setup_status()));

    // backend_port() is a process-wide store; the value 8003 must show up in the base URL of
    // get_api_auth's answer.
    backend_port().store(8003);
    EXPECT_EQ(text(rt::block_on(get_api_auth(status), std::chrono::seconds(5)).value()),
              R"({"base":"http://127.0.0.1:8003","apiKey":"secret-key","private":false,"ready":false})");
    {
        // try_lock succeeds because nobody else holds the record; leaving the scope releases the
        // guard and publishes the change.
        auto guard = status.try_lock();
        ASSERT_TRUE(guard);
        (*guard)->phase = "ready";
        (*guard)->detail = "Pronto";
    }
    EXPECT_NE(text(get_setup_status(status)).find(R"("phase":"ready","detail":"Pronto")"), std::string::npos);
    // get_api_auth's ready follows the record's phase "ready" once that change is released.
    EXPECT_NE(text(rt::block_on(get_api_auth(status), std::chrono::seconds(5)).value()).find(R"("ready":true)"),
              std::string::npos);
    {
        // A holder at work: the poll answers at once, with the record as
        // last released, never half of the holder's change.
        auto guard = status.try_lock();
        ASSERT_TRUE(guard);
        (*guard)->phase = "model";
        // The guard still holds the "model" change here, yet the snapshot shows the released
        // "ready" record.
        EXPECT_NE(text(get_setup_status(status)).find(R"("phase":"ready","detail":"Pronto")"), std::string::npos);
    }
}

}  // namespace
}  // namespace zefo::state
