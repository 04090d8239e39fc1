#include "runtime/published.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zefo::rt {
namespace {

using namespace std::chrono_literals;

struct Pair {
    long a = 0;
    std::string b = "0";  // always std::to_string(a)
};

TEST(Published, SnapshotShowsOnlyReleasedStates) {
    Published<Pair> rec;
    EXPECT_EQ(rec.snapshot()->a, 0);
    auto g = rec.try_lock();
    ASSERT_TRUE(g);
    (*g)->a = 1;
    (*g)->b = "1";
    EXPECT_EQ(rec.snapshot()->a, 0) << "a holder's change is visible before its release";
    auto held = rec.snapshot();
    g->unlock();
    EXPECT_EQ(rec.snapshot()->a, 1);
    EXPECT_EQ(held->a, 0) << "a snapshot taken earlier changed under its reader";
    // The FIFO mutex underneath is unchanged: a holder still excludes others.
    auto first = rec.try_lock();
    ASSERT_TRUE(first);
    EXPECT_FALSE(rec.try_lock());
}

// Writers from tasks and readers from plain threads at once: every snapshot
// is a whole record (TSan checks the accesses themselves).
TEST(Published, ReadersNeverSeeTornRecordsWhileTasksWrite) {
    Published<Pair> rec;
    std::atomic<bool> stop{false};
    std::atomic<long> torn{0}, reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            long last = 0;
            while (!stop) {
                auto s = rec.snapshot();
                if (std::to_string(s->a) != s->b || s->a < last) ++torn;
                last = s->a;
                ++reads;
            }
        });
    }
    auto writer = [](Published<Pair> r, int n) -> Task<void> {
        for (int i = 0; i < n; ++i) {
            auto g = co_await r.lock();
            g->a += 1;
            g->b = std::to_string(g->a);
        }
    };
    auto both = [&]() -> Task<void> {
        co_await writer(rec, 2000);
        co_await writer(rec, 2000);
    };
    // On a loaded machine the writers can finish before a reader thread is
    // scheduled at all: start writing once every reader has read.
    const auto started = std::chrono::steady_clock::now();
    while (reads.load() < 3 && std::chrono::steady_clock::now() - started < 20s) std::this_thread::yield();
    ASSERT_TRUE(block_on(both(), 20s));
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(rec.snapshot()->a, 4000);
}

}  // namespace
}  // namespace zefo::rt
