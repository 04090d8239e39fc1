#include "state/private_mode.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "state/test_support.hpp"

// The resource folder cell and private mode are set once per process: CTest
// runs every case in a process of its own.

namespace zefo::state {
namespace {

using testing::EnvGuard;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(InstalledBackend, PathChecksAndTheResourceCell) {
    TempDir dir;
    const fs::path exe = dir.path() / "backend" / "zefo-backend";
    EXPECT_FALSE(installed_backend_path());  // cell not yet set
    EXPECT_FALSE(installed_backend_path_in(dir.path()));
    fs::create_directories(exe);  // a folder in its place
    EXPECT_FALSE(installed_backend_path_in(dir.path()));
    fs::remove(exe);
    testing::write_file(exe, "#!/bin/sh\n");
    EXPECT_FALSE(installed_backend_path());  // still no resource folder

    EXPECT_TRUE(resource_dir_cell().set(dir.path()));
    EXPECT_FALSE(resource_dir_cell().set("/elsewhere"));
    EXPECT_EQ(resource_dir_cell().get(), dir.path());
    EXPECT_EQ(installed_backend_path(), exe);
    fs::remove(exe);
    EXPECT_FALSE(installed_backend_path());  // nothing cached
}

TEST(ApiKey, CachedKeyOutsidePrivateModeIsReadAfresh) {
    TempDir dir;
    EnvGuard env;
    env.set("ZEFO_HOME", dir.path().string()).unset("ZEFO_API_KEY");
    ASSERT_FALSE(private_mode());  // no resource folder in this process
    EXPECT_EQ(cached_api_key(), "");
    testing::write_file(dir.path() / "config.toml", "[server.auth]\napi_key = \"k1\"\n");
    EXPECT_EQ(cached_api_key(), "k1");
    testing::write_file(dir.path() / "config.toml", "[server.auth]\napi_key = \"k2\"\n");
    EXPECT_EQ(cached_api_key(), "k2");
}

TEST(ApiKey, GeneratedKeyIs64LowerHexDigits) {
    const std::string a = generate_api_key();
    const std::string b = generate_api_key();
    ASSERT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_EQ(&generated_api_key(), &generated_api_key());
    EXPECT_EQ(generated_api_key().size(), 64u);
}

}  // namespace
}  // namespace zefo::state
