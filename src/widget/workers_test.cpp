/*
 * Tests the worker pool's bounds and its handling of failures. The flood test keeps every action
 * blocked on a condition variable while it submits them, then releases them all at once.
 */
#include "widget/workers.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace zefo::widget {
namespace {

TEST(WidgetWorkers, AFloodIsBoundedInThreadsAndQueue) {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> ran{0}, peak{0}, now{0};
    auto action = [&] {
        const int n = ++now;
        int p = peak.load();
        // On failure the compare-exchange reloads p, so the peak only ever rises.
        while (n > p && !peak.compare_exchange_weak(p, n)) {
        }
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return released; });
        --now;
        ++ran;
    };
    // 8 run, 256 queue, and the last 40 are dropped with one stderr line each.
    const int total = int(kMaxWorkerThreads + kMaxQueuedActions + 40);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < total; ++i) start_worker(action);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(running_worker_threads(), kMaxWorkerThreads);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 40) << err;
    // Waits up to about 5 seconds for all 8 threads to start their actions.
    for (int i = 0; i < 1000 && now.load() < int(kMaxWorkerThreads); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(now.load(), int(kMaxWorkerThreads));
    {
        std::lock_guard lock(m);
        released = true;
    }
    cv.notify_all();
    ASSERT_TRUE(wait_workers_idle(10000));
    // 8 + 256 = 264 actions ran; the dropped ones never did.
    EXPECT_EQ(ran.load(), int(kMaxWorkerThreads + kMaxQueuedActions));
    EXPECT_EQ(peak.load(), int(kMaxWorkerThreads));
    EXPECT_EQ(running_worker_threads(), 0u);
}

TEST(WidgetWorkers, AFailingActionDoesNotStopTheOthers) {
    std::atomic<int> ran{0};
    ::testing::internal::CaptureStderr();
    // The exception is caught and printed with what(), and the 20 actions after it still run.
    start_worker([] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 20; ++i) start_worker([&] { ++ran; });
    ASSERT_TRUE(wait_workers_idle(10000));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[widget] a widget action failed: boom"),
              std::string::npos);
    EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace zefo::widget
