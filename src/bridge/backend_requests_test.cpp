// Base resolution, the bearer rule, address normal form and one JSON GET
// against a real server on 127.0.0.1.
#include "bridge/backend_requests.hpp"

#include <gtest/gtest.h>

#include "bridge/test_support.hpp"
#include "state/backend_port.hpp"

namespace zefo::bridge {
namespace {

using namespace testing;
using zefo::testing::Connection;
using zefo::testing::HttpServer;

class BackendRequests : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("ZEFO_HOME", home_.path().string()).unset("ZEFO_API_KEY");
        saved_port_ = state::backend_port().load();
        state::backend_port().store(8000);
    }
    void TearDown() override { state::backend_port().store(saved_port_); }

    TempDir home_;
    EnvGuard env_;
    std::uint16_t saved_port_ = 8000;
};

TEST_F(BackendRequests, ResolveTrimsAndFallsBackToTheLocalBase) {
    struct Case {
        const char* api_url;
        const char* base;
    } cases[] = {
        {"  http://192.168.0.5:8000///  ", "http://192.168.0.5:8000"},
        {"", "http://127.0.0.1:8000"},
        {"   ", "http://127.0.0.1:8000"},
        {"///", "http://127.0.0.1:8000"},
        {"http://host/ /", "http://host/ "},
        {"http://127.0.0.1:8000/v1", "http://127.0.0.1:8000/v1"},
        {"\xC2\xA0http://h:1\xE3\x80\x80", "http://h:1"},  // U+00A0 and U+3000 are white space
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_api_base(c.api_url), c.base) << c.api_url;
    state::backend_port().store(8001);
    EXPECT_EQ(resolve_api_base(" / "), "http://127.0.0.1:8001");
}

TEST_F(BackendRequests, BearerOnlyTowardsTheLocalBaseByItsBoundary) {
    struct Case {
        const char* url;
        bool header;
    } cases[] = {
        {"http://127.0.0.1:8000", true},
        {"http://127.0.0.1:8000/health", true},
        {"http://127.0.0.1:8000?x=1", true},
        {"http://127.0.0.1:80001/health", false},
        {"http://127.0.0.1:8000@other/health", false},
        {"http://127.0.0.1:8000.other/health", false},
        {"http://127.0.0.1:8000#frag", false},
        {"http://localhost:8000/health", false},
        {"HTTP://127.0.0.1:8000/health", false},
        {"https://127.0.0.1:8000/health", false},
        {"http://127.0.0.1:800", false},
    };
    for (const Case& c : cases) {
        net::Request r = net::Request::get(c.url);
        add_backend_auth(r, c.url, "k3y");
        const bool has = !r.headers().empty() && r.headers().back().first == "Authorization" &&
                         r.headers().back().second == "Bearer k3y";
        EXPECT_EQ(has, c.header) << c.url;
        EXPECT_FALSE(r.failure()) << c.url;
    }

    // Appended beside an existing header of the same name, never replacing it.
    net::Request r = net::Request::get("http://127.0.0.1:8000/x");
    r.header("Authorization", "Basic abc");
    add_backend_auth(r, "http://127.0.0.1:8000/x", "k3y");
    ASSERT_EQ(r.headers().size(), 2u);
    EXPECT_EQ(r.headers()[0].second, "Basic abc");

    net::Request none = net::Request::get("http://127.0.0.1:8000/x");
    add_backend_auth(none, "http://127.0.0.1:8000/x", "");
    EXPECT_TRUE(none.headers().empty());
}

TEST_F(BackendRequests, NormalizeServerUrl) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {" http://host:1234/v1/ ", "http://host:1234"}, {"http://host/api/v1/", "http://host/api"},
        {"http://host/v1/v1", "http://host/v1"},        {"http://host/V1", "http://host/V1"},
        {"/v1", ""},                                    {"", ""},
        {"  /  ", ""},                                  {"http://host//v1//", "http://host"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_server_url(c.in), c.out) << c.in;
}

// One reply written by hand per case, whatever was asked.
struct Reply {
    const char* name;
    std::string raw;  // the whole HTTP reply ("" = close without a reply)
    bool ok;
    std::string expected;  // the value's JSON text, or the start of the error text
};

TEST_F(BackendRequests, FetchReadsTheBodyAsJsonWhateverTheStatus) {
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    std::vector<Reply> replies = {
        {"error status with JSON", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 14\r\n\r\n{\"detail\":\"x\"}", true,
         R"({"detail":"x"})"},
        {"array", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n [1,2,3] ", true, "[1,2,3]"},
        {"key order kept", "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"b\":1,\"a\":2}", true, R"({"b":1,"a":2})"},
        {"204 empty", "HTTP/1.1 204 No Content\r\n\r\n", false, "Invalid response: "},
        {"HTML page", "HTTP/1.1 404 Not Found\r\nContent-Length: 13\r\n\r\n<html></html>", false, "Invalid response: "},
        {"trailing garbage", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n{} {}", false, "Invalid response: "},
        {"cut off", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":", false, "Invalid response: "},
        {"no reply at all", "", false, "Connection failed: "},
        {"nested too deep",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(deep.size()) + "\r\n\r\n" + deep, false,
         "Invalid response: JSON nested deeper than 512 levels"},
    };
    for (const Reply& reply : replies) {
        HttpServer server([&](const zefo::testing::Request&, Connection& c) {
            if (!reply.raw.empty()) c.write(reply.raw);
            c.close();
        });
        auto got = await(fetch_backend_json(server.url("/v1/x")));
        ASSERT_EQ(got.has_value(), reply.ok) << reply.name << ": " << (got ? got->dump() : got.error());
        if (got) {
            EXPECT_EQ(got->dump(), reply.expected) << reply.name;
        } else {
            EXPECT_EQ(got.error().message.rfind(reply.expected, 0), 0u) << reply.name << ": " << got.error();
            EXPECT_EQ(got.error().message.find('\n'), std::string::npos) << reply.name;
        }
    }
}

TEST_F(BackendRequests, FetchSendsTheKeyToTheLocalBackendOnly) {
    HttpServer server([](const zefo::testing::Request&, Connection& c) { c.respond(200, "OK", "{}"); });
    state::backend_port().store(server.port());
    env_.set("ZEFO_API_KEY", "secret-key");
    ASSERT_TRUE(await(fetch_backend_json(local_base() + "/health")));
    // The same server under another name is not the local base.
    ASSERT_TRUE(await(fetch_backend_json("http://localhost:" + std::to_string(server.port()) + "/health")));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/health");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer secret-key");
    EXPECT_EQ(seen[1].header("authorization"), "");
}

TEST_F(BackendRequests, AKeyWithAControlCharacterFailsLocalRequestsBeforeAnyTraffic) {
    HttpServer server([](const zefo::testing::Request&, Connection& c) { c.respond(200, "OK", "{}"); });
    state::backend_port().store(server.port());
    for (const char* key : {"abc\n", "a\rb", "a\x01", "a\x7f"}) {
        env_.set("ZEFO_API_KEY", key);
        auto got = await(fetch_backend_json(local_base() + "/v1/models"));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message.rfind("Connection failed: ", 0), 0u) << got.error();
    }
    EXPECT_EQ(server.accepted(), 0);
    // Tab and bytes above 127 are allowed in a header value; other servers are unaffected.
    env_.set("ZEFO_API_KEY", "a\tb\xC3\xA9");
    EXPECT_TRUE(await(fetch_backend_json(local_base() + "/v1/models")));
    env_.set("ZEFO_API_KEY", "abc\n");
    EXPECT_TRUE(await(fetch_backend_json("http://localhost:" + std::to_string(server.port()) + "/v1/models")));
}

TEST_F(BackendRequests, NothingListeningIsAConnectionFailure) {
    auto got = await(fetch_backend_json("http://127.0.0.1:" + std::to_string(HttpServer::unused_port()) + "/health"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message.rfind("Connection failed: ", 0), 0u) << got.error();
    auto bad = await(fetch_backend_json("ftp://127.0.0.1/x"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message.rfind("Connection failed: ", 0), 0u) << bad.error();
}

}  // namespace
}  // namespace zefo::bridge
