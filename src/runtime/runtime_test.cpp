/*
 * Exercises the runtime from the test thread: deadlines that keep a result or cancel and unwind
 * the operation, detached tasks and their one-line stderr report, block_on limits and its refusal
 * on worker threads, run_blocking on its own pool, and restart after shutdown.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace zefo::rt {
namespace {

using namespace std::chrono_literals;

// Runs a task to its end from the test thread.
template <class T>
T run(Task<T> task) {
    // A 10s limit turns a hung task into a runtime_error, so the test fails instead of hanging.
    auto r = block_on(std::move(task), 10s);
    if (!r) throw std::runtime_error("task did not finish");
    return std::move(*r);
}
void run(Task<void> task) {
    if (!block_on(std::move(task), 10s)) throw std::runtime_error("task did not finish");
}

Task<int> answer_after(Duration d, int v) {
    co_await sleep(d);
    co_return v;
}

// Sleeps for d and records whether it was cancelled or finished.
Task<int> watched_sleep(Duration d, std::atomic<int>* state) {
    try {
        co_await sleep(d);
    } catch (const boost::system::system_error&) {
        *state = 2;  // cancelled
        // Rethrowing keeps the task failing, so its caller sees the cancellation unwind rather
        // than a result.
        throw;
    }
    *state = 1;  // finished
    co_return 7;
}

Task<int> failing() {
    co_await sleep(1ms);
    throw std::runtime_error("boom");
}

TEST(Deadline, KeepsResultOrCancelsOperation) {
    EXPECT_EQ(run(with_deadline(answer_after(1ms, 42), 5s)), std::optional<int>(42));

    std::atomic<int> state{0};
    // The 20ms timer beats the 10s sleep; the sleep ends with operation_aborted and sets state to
    // 2 before nullopt comes back.
    EXPECT_EQ(run(with_deadline(watched_sleep(10s, &state), 20ms)), std::nullopt);
    EXPECT_EQ(state.load(), 2) << "the operation is cancelled and unwound before with_deadline returns";

    // The operation finishes first by throwing, and its exception passes through with_deadline and
    // block_on up to run.
    EXPECT_THROW(run(with_deadline(failing(), 5s)), std::runtime_error);
}

TEST(Deadline, VoidFlavourAndNesting) {
    auto finished = [](Duration op, Duration limit) -> Task<bool> {
        co_return co_await with_deadline(sleep(op), limit);
    };
    EXPECT_TRUE(run(finished(1ms, 5s)));
    EXPECT_FALSE(run(finished(10s, 20ms)));

    // The outer deadline cancels an inner with_deadline that would wait longer.
    auto nested = []() -> Task<bool> {
        auto inner = []() -> Task<int> {
            // inner's own 10s deadline would outlast the test; the outer 20ms deadline cancels
            // inner, so outer is nullopt and nested returns true.
            auto r = co_await with_deadline(answer_after(10s, 1), 10s);
            co_return r.value_or(-1);
        };
        auto outer = co_await with_deadline(inner(), 20ms);
        co_return !outer.has_value();
    };
    EXPECT_TRUE(run(nested()));
}

TEST(Spawn, RunsDetachedAndReportsEscapedException) {
    std::promise<bool> on_runtime;
    spawn([](std::promise<bool>* p) -> Task<void> {
        co_await sleep(1ms);
        p->set_value(Runtime::on_worker_thread());
    }(&on_runtime));
    auto fut = on_runtime.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(fut.get());

    // Standard error goes to a file for the whole wait, so the report, which
    // is written right after the task ends, cannot fall between two captures.
    char path[] = "/tmp/zefo-runtime-stderr-XXXXXX";
    // mkstemp fills in the XXXXXX of path and opens the file; stderr is flushed and fd 2 saved
    // before redirecting, so earlier output stays on the real stderr.
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(file, 2);
    std::promise<void> thrown;
    spawn([](std::promise<void>* p) -> Task<void> {
        p->set_value();
        // co_return makes this lambda a coroutine; the throw escapes to spawn's handler, which
        // writes the report.
        throw std::runtime_error("line one\nline two");
        co_return;
    }(&thrown));
    thrown.get_future().wait();
    std::string err;
    // Polls every 10ms, up to about 5s, until the report's trailing newline shows up in the file.
    for (int i = 0; i < 500 && err.find('\n') == std::string::npos; ++i) {
        run(sleep(10ms));
        std::ifstream in(path);
        err.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    ::unlink(path);
    // The newline inside the message becomes a space, so the report stays on one line.
    EXPECT_EQ(err, "[zefo] background task failed: line one line two\n");
}

TEST(BlockOn, ResultLimitAndMisuse) {
    EXPECT_EQ(block_on(answer_after(1ms, 5), 5s), std::optional<int>(5));
    EXPECT_THROW(block_on(failing(), 5s), std::runtime_error);

    // At the limit the task is abandoned where it stands and keeps running.
    std::atomic<int> state{0};
    // The 1ms limit passes long before the 100ms sleep ends; block_on returns nullopt, but the
    // abandoned task finishes and later sets state to 1, not 2.
    EXPECT_EQ(block_on(watched_sleep(100ms, &state), 1ms), std::nullopt);
    for (int i = 0; i < 500 && state == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(state.load(), 1);

    // On a runtime thread it would block a worker: refused.
    auto inside = []() -> Task<bool> {
        try {
            // On a worker thread block_on_void throws std::logic_error instead of blocking the
            // loop.
            block_on(sleep(1ms), 1s);
        } catch (const std::logic_error&) {
            co_return true;
        }
        co_return false;
    };
    EXPECT_TRUE(run(inside()));
}

TEST(RunBlocking, ResultOffTheRuntimeExceptionsAndCancel) {
    auto worker_flag = []() -> Task<bool> {
        // The lambda runs on the blocking pool, whose threads are not workers, so the flag is
        // false.
        co_return co_await run_blocking([] { return Runtime::on_worker_thread(); });
    };
    EXPECT_FALSE(run(worker_flag()));

    // The exception thrown on a pool thread reaches the awaiting task and is rethrown there.
    auto throws = []() -> Task<void> { co_await run_blocking([] { throw std::invalid_argument("x"); }); };
    EXPECT_THROW(run(throws()), std::invalid_argument);

    // A cancelled await ends at once; the function still runs to its end.
    std::latch release(1);
    std::atomic<bool> ran_to_end{false};
    auto stuck = [&]() -> Task<std::optional<int>> {
        // The latch holds the function on its pool thread, so the 20ms deadline cancels the await
        // while the function is still running.
        co_return co_await with_deadline(run_blocking([&] {
                                             release.wait();
                                             ran_to_end = true;
                                             return 1;
                                         }),
                                         20ms);
    };
    EXPECT_EQ(run(stuck()), std::nullopt);
    // Only after the await has ended is the function let go; ran_to_end shows it still ran to its
    // end.
    release.count_down();
    for (int i = 0; i < 500 && !ran_to_end; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ran_to_end);
}

TEST(Runtime, ShutdownAndRestart) {
    EXPECT_EQ(run(answer_after(1ms, 1)), 1);
    // shutdown joins the workers and drops the runtime's state; the next run starts it again on
    // first use.
    shutdown();
    EXPECT_EQ(run(answer_after(1ms, 2)), 2);
}

}  // namespace
}  // namespace zefo::rt
