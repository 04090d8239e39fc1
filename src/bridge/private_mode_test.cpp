// Private mode (an installed backend and no configured key): every request
// goes to the local backend with the key made for this run. A program of its
// own, since private mode is decided once per process.
#include <gtest/gtest.h>

#include "bridge/backend_requests.hpp"
#include "bridge/test_support.hpp"
#include "state/backend_port.hpp"
#include "state/private_mode.hpp"

namespace zefo::bridge {
namespace {

using namespace testing;
using zefo::testing::Connection;
using zefo::testing::HttpServer;

TEST(PrivateMode, TheInterfacesAddressIsIgnoredAndTheRunsKeyIsSent) {
    TempDir home;
    EnvGuard env;
    env.set("ZEFO_HOME", (home.path() / "data").string()).unset("ZEFO_API_KEY");
    services::testing::write_file(home.path() / "resources" / "backend" / "zefo-backend", "");
    state::resource_dir_cell().set(home.path() / "resources");
    HttpServer server([](const zefo::testing::Request&, Connection& c) { c.respond(200, "OK", "[]"); });
    state::backend_port().store(server.port());

    const std::string base = resolve_api_base("http://192.168.0.5:8000");
    EXPECT_EQ(base, "http://127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(state::private_mode());
    ASSERT_TRUE(await(fetch_backend_json(base + "/v1/models")));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer " + state::generated_api_key());
    EXPECT_EQ(state::generated_api_key().size(), 64u);
}

}  // namespace
}  // namespace zefo::bridge
