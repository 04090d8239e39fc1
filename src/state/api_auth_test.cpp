#include "state/api_auth.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "state/private_mode.hpp"
#include "state/test_support.hpp"
#include "testing/eventually.hpp"

namespace zefo::state {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::TempDir;

// Waits for cond within limit; true when it held.
template <class F>
bool within(std::chrono::milliseconds limit, F&& cond) {
    const auto end = std::chrono::steady_clock::now() + zefo::testing::scaled(limit);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

rt::Task<void> answer_and_count(SharedSetupStatus status, std::atomic<int>& answered) {
    (void)co_await get_api_auth(std::move(status));
    ++answered;
}

rt::Task<void> tick(std::atomic<int>& ticked) {
    co_await rt::sleep(1ms);
    ++ticked;
}

// config.toml is a FIFO with no writer: opening it waits, as a read from a
// disk that hangs does. Enough callers are started that every event loop of
// the runtime gets some; a timer of another task on each loop must still fire
// while they wait, and every caller answers once the file gives way.
TEST(ApiAuth, AKeyFileThatHangsHoldsNoEventLoop) {
    TempDir dir;
    EnvGuard env;
    env.set("ZEFO_HOME", dir.path().string()).unset("ZEFO_API_KEY");
    ASSERT_FALSE(private_mode());  // fixed now, before the file hangs
    const std::filesystem::path config = dir.path() / "config.toml";
    ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);

    const int tasks = 4 * static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
    const SharedSetupStatus status = make_shared_setup_status();
    std::atomic<int> answered{0}, ticked{0};
    for (int i = 0; i < tasks; ++i) rt::spawn(answer_and_count(status, answered));
    for (int i = 0; i < tasks; ++i) rt::spawn(tick(ticked));

    const bool ticks_first = within(10s, [&] { return ticked.load() == tasks; });
    const int answered_meanwhile = answered.load();
    // Give way: each writer that comes and goes lets the waiting readers on.
    const bool all_answered = within(30s, [&] {
        if (const int fd = ::open(config.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
        return answered.load() == tasks;
    });
    EXPECT_TRUE(ticks_first) << "only " << ticked.load() << " of " << tasks
                             << " timers fired while the key file hung: a key read held their event loop";
    EXPECT_EQ(answered_meanwhile, 0);
    EXPECT_TRUE(all_answered) << answered.load() << " of " << tasks << " callers answered";
}

}  // namespace
}  // namespace zefo::state
