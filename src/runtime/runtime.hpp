// The process-wide asynchronous runtime: a fixed set of worker threads
// running Boost.Asio C++20 coroutines, each thread with an event loop of its
// own.
//
// Every top-level task runs on a strand of its own, so a task's code never
// runs on two threads at once. Tasks are handed to the loops in turn, and a
// task stays on its loop with everything it waits for (timers, sockets,
// transfers), so the thread woken for an event resumes the task itself. A
// task therefore must never block its thread: that would hold up the other
// tasks of its loop (blocking work goes through run_blocking).
//
// Asio itself is compiled once inside zefo_runtime
// (BOOST_ASIO_SEPARATE_COMPILATION); this header only pulls in the awaitable
// type.
//
// COMPILER TRAP (g++ 12.2). This is the one place the rule is written down;
// other files point here, and coroutine_rule_test (src/runtime) scans every
// source of the tree for it. In a full-expression that contains co_await
// (`co_return co_await ...` and a condition holding co_await included), g++
// 12 destroys these temporaries twice (a double free under AddressSanitizer):
//   co_await do_something(Options{.name = "x"});   // a braced temporary
//   co_return Reply{co_await fetch()};             // ... also around co_await
//   co_await rt::run_blocking([v] { ... });        // a lambda capturing by value
//   co_await send(ok ? text : std::string("-"));   // a conditional operator
// Name the value first, then await:
//   auto job = [v] { ... };
//   co_await rt::run_blocking(std::move(job));
// Not affected (checked with g++ 12.2 and AddressSanitizer): function-style
// temporaries (std::string(...), a + b), lambdas capturing only by
// reference ([&], [&v, this]), statements inside a lambda body, and a
// co_return without co_await.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace zefo::rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Duration = std::chrono::steady_clock::duration;
using Executor = boost::asio::any_io_executor;

class Runtime {
  public:
    // The runtime, started on first use (again after shutdown()).
    static Runtime& instance();

    // The executor of one of the worker loops, in turn (not a strand).
    Executor executor();
    // A new strand on one of the worker loops, in turn.
    Executor make_strand();
    // True when the calling thread is one of the runtime's worker threads.
    static bool on_worker_thread();

    // Stops the workers and joins them; pending tasks are dropped.
    void shutdown();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    struct Impl;

  private:
    Runtime();
    ~Runtime();
    Impl& impl();
    std::unique_ptr<Impl> impl_;
    friend struct RuntimeAccess;
};

// Stops the runtime (for tests and process exit): the workers are joined and
// pending tasks dropped. Call it only when no task still waits on something
// outside the runtime (an HTTP transfer, run_blocking). The next use starts
// the runtime again. Without it, the workers simply end with the process.
void shutdown();

// Starts a detached task on a strand of its own. An exception that escapes
// the task is written to stderr as one line and dropped.
void spawn(Task<void> task);

// Suspends the calling task for d. Throws boost::system::system_error
// (operation_aborted) when the task is cancelled meanwhile.
Task<void> sleep(Duration d);

namespace detail {
// Runs op against a timer of d: true when op finished first; otherwise op
// is cancelled, awaited until it has unwound, and false is returned.
// An exception from a finished op is rethrown.
Task<bool> with_deadline_void(Task<void> op, Duration d);
// Runs op on a fresh strand and waits on the calling thread for at most
// limit: true when it finished. An exception from op is rethrown.
bool block_on_void(Task<void> op, Duration limit);

struct BlockingJob {
    virtual ~BlockingJob() = default;
    virtual void run() noexcept = 0;
};
Task<void> run_blocking_erased(std::shared_ptr<BlockingJob> job);

template <class R>
struct ResultSlot {
    using type = std::optional<R>;
};
template <>
struct ResultSlot<void> {
    using type = bool;
};

template <class T>
Task<void> store_result(Task<T> op, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(op));
}
template <class T>
Task<void> store_result_ref(Task<T> op, std::optional<T>& out) {
    out.emplace(co_await std::move(op));
}
}  // namespace detail

// Runs op with a deadline. When op finishes first its result is kept
// (an exception it throws is rethrown); when d passes first, op is cancelled
// and, once it has unwound, nullopt is returned.
// clang-format off
template <class T>
    requires(!std::is_void_v<T>)
Task<std::optional<T>> with_deadline(Task<T> op, Duration d) {
    // clang-format on
    std::optional<T> out;
    const bool finished = co_await detail::with_deadline_void(detail::store_result_ref(std::move(op), out), d);
    if (!finished) co_return std::nullopt;
    co_return out;
}
// Task<void> flavour: true when op finished before d.
inline Task<bool> with_deadline(Task<void> op, Duration d) { return detail::with_deadline_void(std::move(op), d); }

// For a thread outside the runtime: runs op on the runtime and waits at
// most limit. nullopt when the limit passed; the task is then abandoned
// where it stands (it keeps running, its result is dropped). An exception
// from op is rethrown. Throws std::logic_error on a runtime worker thread.
// clang-format off
template <class T>
    requires(!std::is_void_v<T>)
std::optional<T> block_on(Task<T> op, Duration limit) {
    // clang-format on
    auto out = std::make_shared<std::optional<T>>();
    if (!detail::block_on_void(detail::store_result(std::move(op), out), limit)) return std::nullopt;
    return std::move(*out);
}
// Task<void> flavour: true when op finished within limit.
inline bool block_on(Task<void> op, Duration limit) { return detail::block_on_void(std::move(op), limit); }

// Runs a blocking function on a separate thread pool and awaits its result
// without holding a runtime thread. An exception from fn is rethrown in the
// awaiting task. When the awaiting task is cancelled, the await ends at
// once with operation_aborted; fn runs to its end and its result is dropped.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    struct Job final : detail::BlockingJob {
        explicit Job(F f) : fn(std::in_place, std::move(f)) {}
        void run() noexcept override {
            try {
                if constexpr (std::is_void_v<R>) {
                    (*fn)();
                    value = true;
                } else {
                    value.emplace((*fn)());
                }
            } catch (...) {
                error = std::current_exception();
            }
            // What fn holds is let go before the awaiting task resumes, so
            // the task sees every effect of releasing it (a removed file).
            fn.reset();
        }
        std::optional<F> fn;
        typename detail::ResultSlot<R>::type value{};
        std::exception_ptr error;
    };
    auto job = std::make_shared<Job>(std::move(fn));
    co_await detail::run_blocking_erased(job);
    if (job->error) std::rethrow_exception(job->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
}

}  // namespace zefo::rt
