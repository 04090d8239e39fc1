/*
 * Checks the engine client against a local test HTTP server. It covers which items of a tag list
 * yield names, and that the list call reads any status but falls back to an empty list on bad
 * bodies, missing engines and time-outs. It also checks the request shape and the error texts of
 * the delete command.
 */
#include "models/engine_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/test_support.hpp"

using namespace zefo;
using namespace std::chrono_literals;
using zefo::models::testing::HttpConn;
using zefo::models::testing::HttpRequest;
using zefo::models::testing::TestHttpServer;
using zefo::models::testing::free_port;
using zefo::models::testing::run_task;

namespace {

TestHttpServer tags_server(int status, std::string body) {
    // The server answers every request the same way, whatever its path.
    return TestHttpServer([status, body](const HttpRequest&, HttpConn& c) { c.reply(status, body, "X"); });
}

}  // namespace

TEST(EngineClient, InstalledModelNamesRules) {
    const auto items = nlohmann::json::parse(R"([
        {"name":"a"}, {"model":"b"}, {"name":"  "}, {"name":null,"model":"c"}, {"name":" d "},
        "e", {"name":5}, {"other":"f"}])");
    // Of the eight items only "a", "b" and " d " qualify. Dropped are the blank name, the null
    // name (which hides its `model`), the bare string, the numeric name and the item with neither
    // key.
    EXPECT_EQ(models::installed_model_names(items), (std::vector<std::string>{"a", "b", " d "}));
    // An object is not an array, so nothing is read.
    EXPECT_TRUE(models::installed_model_names(nlohmann::json::object()).empty());
}

TEST(EngineClient, ListInstalledModelsReadsAnyStatusAndFailsToEmpty) {
    struct Row {
        int status;
        std::string body;
        std::vector<std::string> want;
    };
    // The last row shows that a 404 with a well-formed body still yields its names; the 500 row
    // fails only because of its body.
    const Row rows[] = {
        {200, R"({"models":[{"name":"qwen3.5:4b:latest"},{"name":"llama3.2"}]})", {"qwen3.5:4b:latest", "llama3.2"}},
        {200, R"({"models":[]})", {}},
        {200, R"({"other":1})", {}},
        {200, R"({"models":{"name":"x"}})", {}},
        {200, R"([{"name":"x"}])", {}},
        {500, "not json", {}},
        {404, R"({"models":[{"name":"x"}]})", {"x"}},
    };
    for (const auto& row : rows) {
        auto server = tags_server(row.status, row.body);
        EXPECT_EQ(run_task(models::list_installed_models(server.port())), row.want) << row.body;
        EXPECT_EQ(server.requests().at(0).path, "/api/tags");
    }
    // A free port has no listener, so the connection fails and the list is empty.
    EXPECT_TRUE(run_task(models::list_installed_models(free_port())).empty());
}

TEST(EngineClient, ListInstalledModelsGivesUpAtItsLimit) {
    // The body starts at once but completes only after 1500 ms, beyond the 300 ms limit, so the
    // partial list is not used.
    TestHttpServer slow([](const HttpRequest&, HttpConn& c) {
        c.head(200);
        c.write(R"({"models":[)");
        std::this_thread::sleep_for(1500ms);
        c.write(R"({"name":"late"}]})");
    });
    EXPECT_TRUE(run_task(models::list_installed_models(slow.port(), 300ms)).empty());
}

TEST(EngineClient, DeleteModel) {
    TestHttpServer ok([](const HttpRequest&, HttpConn& c) { c.reply(200, ""); });
    auto done = run_task(models::delete_ollama_model("qwen3.5:4b", ok.port()));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->dump(), R"({"model":"qwen3.5:4b","status":"deleted"})");
    const auto req = ok.requests().at(0);
    EXPECT_EQ(req.method, "DELETE");
    EXPECT_EQ(req.path, "/api/delete");
    EXPECT_EQ(req.body, R"({"name":"qwen3.5:4b"})");
    EXPECT_NE(req.headers.find("application/json"), std::string::npos);

    // The server's own reason "Nope" is not used: the error text carries the standard phrase for
    // 404.
    TestHttpServer missing([](const HttpRequest&, HttpConn& c) { c.reply(404, R"({"error":"no"})", "Nope"); });
    // The name is sent as given, spaces included.
    auto not_found = run_task(models::delete_ollama_model(" x ", missing.port()));
    ASSERT_FALSE(not_found);
    EXPECT_EQ(not_found.error(), "Delete returned status 404 Not Found");
    EXPECT_EQ(missing.requests().at(0).body, R"({"name":" x "})");

    // A status with no standard phrase is written with "<unknown status code>".
    TestHttpServer odd([](const HttpRequest&, HttpConn& c) { c.reply(599, ""); });
    EXPECT_EQ(run_task(models::delete_ollama_model("x", odd.port())).error(),
              "Delete returned status 599 <unknown status code>");

    // With no engine, the error keeps its prefix and adds a non-empty transport message.
    auto no_engine = run_task(models::delete_ollama_model("x", free_port()));
    ASSERT_FALSE(no_engine);
    EXPECT_TRUE(no_engine.error().message.starts_with("Delete failed: ")) << no_engine.error().message;
    EXPECT_GT(no_engine.error().message.size(), std::string("Delete failed: ").size());
}
