/*
 * Tests AsyncMutex and Shared<T> by running coroutines through block_on with a 20-second limit.
 * The contention tests spawn eight tasks, each on its own strand from the runtime. They then wait
 * on one promise per task through run_blocking. The single-strand scenarios use yield to order
 * their tasks: each yield lets the handlers already queued run first, which fixes when each waiter
 * joins the queue. The checks cover exclusion, first-come hand-off, cancellation by with_deadline,
 * and one record shared by copied handles.
 */
#include "runtime/async_mutex.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace zefo::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T run(Task<T> task) {
    // block_on gives an empty optional when the task misses its limit; throwing turns a hung
    // scenario into a test failure.
    auto r = block_on(std::move(task), 20s);
    if (!r) throw std::runtime_error("task did not finish");
    return std::move(*r);
}
void run(Task<void> task) {
    if (!block_on(std::move(task), 20s)) throw std::runtime_error("task did not finish");
}

// Lets every handler already queued on this task's strand run first.
Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(AsyncMutex, ExcludesAcrossStrandsAndThreads) {
    AsyncMutex m;
    long counter = 0;  // guarded by m only: races show up under TSan
    auto worker = [&](int rounds) -> Task<void> {
        for (int i = 0; i < rounds; ++i) {
            auto g = co_await m.lock();
            const long seen = counter;
            if (i % 3 == 0) co_await yield();
            // The read and the write of counter are split by a yield every third round. A task
            // entering without the lock would lose an update, and the total would fall short of 8
            // × 500 = 4000.
            counter = seen + 1;
        }
    };
    auto all = [&]() -> Task<void> {
        std::vector<std::shared_ptr<std::promise<void>>> done;
        for (int w = 0; w < 8; ++w) {
            auto p = std::make_shared<std::promise<void>>();
            done.push_back(p);
            // The handler ignores the exception_ptr and sets the promise either way, so a worker
            // that throws still counts as done.
            asio::co_spawn(Runtime::instance().make_strand(), worker(500), [p](std::exception_ptr) { p->set_value(); });
        }
        // wait_all holds its own copies of the promise pointers, so the promises stay alive for as
        // long as the wait runs.
        auto wait_all = [done] {
            for (auto& p : done) p->get_future().wait();
        };
        co_await run_blocking(std::move(wait_all));
    };
    run(all());
    EXPECT_EQ(counter, 8 * 500);
    // Once every guard is gone the mutex must be free; a hand-off left pending would make this
    // fail.
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, FifoHandOffBeatsTryLock) {
    auto scenario = []() -> Task<std::string> {
        AsyncMutex m;
        std::string order;
        auto holder = m.try_lock();
        EXPECT_TRUE(holder);
        auto ex = co_await asio::this_coro::executor;
        int finished = 0;
        for (char name : std::string("ABC")) {
            asio::co_spawn(
                ex,
                [&, name]() -> Task<void> {
                    auto g = co_await m.lock();
                    order += name;
                    co_await yield();
                    ++finished;
                },
                asio::detached);
            // After this yield the spawned task has reached m.lock() and joined the queue, so the
            // queue order is A, B, C.
            co_await yield();  // the waiter is queued before the next one starts
        }
        EXPECT_FALSE(m.try_lock()) << "held";
        holder->unlock();
        // unlock passes the mutex straight to A while A has not yet resumed, so the mutex never
        // shows as free in between.
        EXPECT_FALSE(m.try_lock()) << "handed to the oldest waiter, not free";
        while (finished < 3) co_await yield();
        EXPECT_TRUE(m.try_lock());
        co_return order;
    };
    EXPECT_EQ(run(scenario()), "ABC");
}

TEST(AsyncMutex, CancelledWaiterLeavesQueueAndMutexStaysUsable) {
    auto scenario = []() -> Task<void> {
        AsyncMutex m;
        auto holder = co_await m.lock();
        // The waiter queues behind holder and is cancelled after 10 ms, which yields an empty
        // optional rather than an exception.
        auto timed_out = co_await with_deadline(m.lock(), 10ms);
        EXPECT_FALSE(timed_out.has_value());
        holder.unlock();
        // Not handed to the cancelled waiter: free at once.
        EXPECT_TRUE(m.try_lock().has_value());
        auto again = co_await with_deadline(m.lock(), 5s);
        EXPECT_TRUE(again.has_value());
    };
    run(scenario());
}

// Waiters cancelled at random moments, racing with hand-offs on other
// threads: the mutex is never lost or doubly held.
TEST(AsyncMutex, CancellationRacingHandOff) {
    AsyncMutex m;
    int inside = 0;
    int max_inside = 0;
    std::atomic<int> acquired{0};
    auto contender = [&](unsigned seed) -> Task<void> {
        std::minstd_rand rng(seed);
        for (int i = 0; i < 200; ++i) {
            // Deadlines of 0–299 microseconds land both before and after hand-offs, so both
            // branches of the abandon step in lock() get exercised.
            auto g = co_await with_deadline(m.lock(), std::chrono::microseconds(rng() % 300));
            if (!g) continue;
            ++acquired;
            // inside and max_inside are plain ints touched only under the mutex; a value above 1
            // means two holders at once.
            max_inside = std::max(max_inside, ++inside);
            if (rng() % 2) co_await yield();
            --inside;
        }
    };
    auto all = [&]() -> Task<void> {
        std::vector<std::shared_ptr<std::promise<void>>> done;
        for (unsigned w = 0; w < 8; ++w) {
            auto p = std::make_shared<std::promise<void>>();
            done.push_back(p);
            asio::co_spawn(Runtime::instance().make_strand(), contender(w + 1),
                           [p](std::exception_ptr) { p->set_value(); });
        }
        auto wait_all = [done] {
            for (auto& p : done) p->get_future().wait();
        };
        co_await run_blocking(std::move(wait_all));
    };
    run(all());
    EXPECT_EQ(max_inside, 1);
    EXPECT_GT(acquired.load(), 0);
    EXPECT_TRUE(m.try_lock().has_value()) << "mutex lost to a cancelled waiter";
}

TEST(Shared, CopiesShareOneRecordBehindTheMutex) {
    struct Status {
        std::string phase = "start";
        int ticks = 0;
    };
    Shared<Status> a;
    Shared<Status> b = a;
    auto scenario = [](Shared<Status> a, Shared<Status> b) -> Task<void> {
        {
            auto g = co_await a.lock();
            g->phase = "ready";
            ++(*g).ticks;
            // a and b share one box, so b sees the mutex held by a's guard.
            EXPECT_FALSE(b.try_lock().has_value());
        }
        auto g = b.try_lock();
        EXPECT_TRUE(g.has_value());
        EXPECT_EQ((*g)->phase, "ready");
        EXPECT_EQ((*g)->ticks, 1);
    };
    run(scenario(a, b));

    // The guard keeps the record alive after every handle is gone.
    auto g = run([]() -> Task<Shared<std::string>::Guard> {
        Shared<std::string> s(std::string("kept"));
        // The returned guard owns a shared_ptr to the box, so the string survives after s is
        // destroyed at co_return.
        co_return co_await s.lock();
    }());
    EXPECT_EQ(*g, "kept");
}

}  // namespace
}  // namespace zefo::rt
