// Runs under the CTest resource lock "backend_ports": these cases use the
// fixed backend ports 8000..8020.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "services/cleanup.hpp"
#include "services/ports.hpp"
#include "services/stop.hpp"
#include "services/test_support.hpp"
#include "state/backend_port.hpp"
#include "state/private_mode.hpp"

namespace zefo::services {
namespace {

using namespace std::chrono_literals;
using testing::Listener;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(FreePortScan, LowestFreeOfTheRange) {
    std::vector<std::unique_ptr<Listener>> held;
    EXPECT_EQ(find_free_port(), std::optional<std::uint16_t>(8000));
    EXPECT_EQ(find_free_port_in(state::kFirstBackendPort, state::kLastBackendPort, {8000}), std::optional<std::uint16_t>(8001));
    for (int p = 8000; p <= 8004; ++p) held.push_back(std::make_unique<Listener>(p));
    EXPECT_EQ(find_free_port(), std::optional<std::uint16_t>(8005));
    for (int p = 8005; p <= 8019; ++p) held.push_back(std::make_unique<Listener>(p));
    for (auto& l : held) ASSERT_TRUE(l->ok());
    EXPECT_EQ(find_free_port(), std::nullopt);  // 8020 is never tried
    std::vector<std::uint16_t> all;
    for (int p = 8000; p <= 8019; ++p) all.push_back(static_cast<std::uint16_t>(p));
    held.clear();
    EXPECT_EQ(find_free_port_in(state::kFirstBackendPort, state::kLastBackendPort, all), std::nullopt);
}

// A copy of the backend stand-in under `dir`, started on `port`.
platform::Child start_copy(const fs::path& exe, std::uint16_t port) {
    platform::SpawnOptions o;
    o.program = exe;
    o.args = {"serve", "--port", std::to_string(port)};
    auto child = platform::spawn(o);
    EXPECT_TRUE(child) << child.error();
    EXPECT_TRUE(testing::eventually([&] { return testing::accepts_connections(port); }, "the port to accept connections")) << port;
    return std::move(*child);
}

TEST(StaleCleanup, KillsOnlyStaleServicesOfThisInstallation) {
    if (!fs::exists(testing::standin_backend())) GTEST_SKIP() << "backend stand-in not built";
    TempDir dir;
    const fs::path install = dir.path() / "zefo";
    const fs::path ours = install / "backend" / "zefo-backend";
    fs::create_directories(ours.parent_path());
    fs::copy_file(testing::standin_backend(), ours);
    const fs::path outside = dir.path() / "elsewhere" / "zefo-backend";
    fs::create_directories(outside.parent_path());
    fs::copy_file(testing::standin_backend(), outside);

    platform::Child stale = start_copy(ours, 8000);
    // The installation is updated while the stale copy still runs.
    fs::remove(ours);
    fs::copy_file(testing::standin_backend(), ours);
    platform::Child kept = start_copy(ours, 8002);
    platform::Child foreign = start_copy(outside, 8001);
    // Whatever happens below, no stand-in outlives the test.
    struct Reap {
        std::vector<platform::Child*> children;
        ~Reap() {
            for (platform::Child* c : children) c->kill_tree();
        }
    } reap{{&stale, &kept, &foreign}};
    Listener listener(8003);  // this test process itself
    ASSERT_TRUE(listener.ok());

    CleanupOptions options;
    options.install_dir = install;
    options.port_wait_limit = 3s;
    const auto freed = rt::block_on(
        run_cleanup_script({static_cast<std::uint32_t>(*kept.pid())}, options), 30s);
    ASSERT_TRUE(freed);
    EXPECT_EQ(*freed, std::vector<std::uint16_t>{8000});
    EXPECT_TRUE(port_is_free(8000));  // waited for
    EXPECT_TRUE(rt::block_on(stale.wait(), 5s).has_value());
    EXPECT_TRUE(kept.try_wait().is_running());
    EXPECT_TRUE(foreign.try_wait().is_running());

    // Nothing stale left: nothing to free.
    EXPECT_EQ(rt::block_on(run_cleanup_script({static_cast<std::uint32_t>(*kept.pid())}, options), 30s),
              std::vector<std::uint16_t>{});
    // An unknown installation folder skips the step.
    options.install_dir = fs::path();
    EXPECT_EQ(rt::block_on(run_cleanup_script({}, options), 30s), std::vector<std::uint16_t>{});
}

// In the installed layout (/usr/bin/zefo-desktop, /usr/lib/zefo-desktop/) the
// stale services live under the resource folder, not beside the executable.
TEST(StaleCleanup, LooksUnderTheResourceFolderByDefault) {
    if (!fs::exists(testing::standin_backend())) GTEST_SKIP() << "backend stand-in not built";
    TempDir dir;
    const fs::path resources = dir.path() / "lib" / "zefo-desktop";
    const fs::path ours = resources / "backend" / "zefo-backend";
    fs::create_directories(ours.parent_path());
    fs::copy_file(testing::standin_backend(), ours);
    ASSERT_TRUE(state::resource_dir_cell().set(resources));
    EXPECT_EQ(default_cleanup_folder(), resources);

    platform::Child stale = start_copy(ours, 8005);
    struct Reap {
        platform::Child& c;
        ~Reap() { c.kill_tree(); }
    } reap{stale};
    CleanupOptions options;  // the folder is not given: the default applies
    options.port_wait_limit = 3s;
    const auto freed = rt::block_on(run_cleanup_script({}, options), 30s);
    ASSERT_TRUE(freed);
    EXPECT_EQ(*freed, std::vector<std::uint16_t>{8005});
    EXPECT_TRUE(rt::block_on(stale.wait(), 5s).has_value());
}

}  // namespace
}  // namespace zefo::services
