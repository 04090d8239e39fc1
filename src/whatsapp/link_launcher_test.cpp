#include "whatsapp/link_launcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace zefo::whatsapp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A page's flood: at most a burst, then the steady rate; the same address at
// most once a second; the caller never waits for a launch.
TEST(LinkLauncher, AFloodIsBoundedAndAnsweredWithoutWaiting) {
    Clock::time_point now{};
    LinkLauncher links({.burst = 3, .per_second = 2, .same_address = 1000ms, .waiting = 100}, [&] { return now; });
    std::mutex mu;
    std::vector<std::string> opened;
    std::atomic<bool> release{false};
    auto open = [&](const std::string& url) -> Expected<void> {
        while (!release) std::this_thread::sleep_for(1ms);  // a handler that is slow to start
        std::lock_guard lk(mu);
        opened.push_back(url);
        return {};
    };
    struct Step {
        std::chrono::milliseconds at;
        const char* url;
        bool queued;
    } steps[] = {
        {0ms, "https://a/1", true},    {0ms, "https://a/1", false},  // the same address again
        {0ms, "https://a/2", true},    {0ms, "https://a/3", true},
        {0ms, "https://a/4", false},   // the burst is spent
        {499ms, "https://a/5", false}, {500ms, "https://a/5", true},  // one more after half a second
        {999ms, "https://a/1", false}, {1000ms, "https://a/1", true},
    };
    for (const Step& step : steps) {
        now = Clock::time_point{} + step.at;
        auto got = links.launch(step.url, open);
        EXPECT_EQ(bool(got), step.queued) << step.url << " at " << step.at.count() << " ms";
        if (!got) {
            EXPECT_NE(got.error().message.find("the link was not opened"), std::string::npos);
        }
    }
    release = true;
    ASSERT_TRUE(links.wait_idle(10s));
    EXPECT_EQ(opened, (std::vector<std::string>{"https://a/1", "https://a/2", "https://a/3", "https://a/5", "https://a/1"}));
}

TEST(LinkLauncher, TheQueueBehindASlowHandlerIsBounded) {
    LinkLauncher links({.burst = 100, .per_second = 100, .same_address = 1000ms, .waiting = 2});
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    auto open = [&](const std::string&) -> Expected<void> {
        ++started;
        while (!release) std::this_thread::sleep_for(1ms);
        return {};
    };
    ASSERT_TRUE(links.launch("https://a/0", open));
    for (int i = 0; i < 1000 && started == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(links.launch("https://a/1", open));
    EXPECT_TRUE(links.launch("https://a/2", open));
    EXPECT_FALSE(links.launch("https://a/3", open));
    release = true;
    ASSERT_TRUE(links.wait_idle(10s));
    EXPECT_EQ(started.load(), 3);
}

}  // namespace
}  // namespace zefo::whatsapp
