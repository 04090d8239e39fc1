#include "runtime/runtime.hpp"

#include "runtime/wakeup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zefo::rt {

namespace asio = boost::asio;

namespace {

thread_local bool t_on_worker = false;

std::size_t worker_count() { return std::max(4u, std::thread::hardware_concurrency()); }

std::size_t blocking_count() { return std::max(8u, 2 * std::thread::hardware_concurrency()); }

void report_escaped(std::exception_ptr e) {
    if (!e) return;
    std::string what;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        what = ex.what();
    } catch (...) {
        what = "unknown exception";
    }
    std::replace(what.begin(), what.end(), '\n', ' ');
    std::replace(what.begin(), what.end(), '\r', ' ');
    std::fprintf(stderr, "[zefo] background task failed: %s\n", what.c_str());
}

}  // namespace

// One event loop per worker thread, each run by its thread alone. A task
// stays on the loop it was started on, and so do the sockets and timers it
// waits for: the thread the kernel wakes for them resumes the task itself,
// with no hand-off to another thread (a loop shared by all the workers wakes
// a second thread to take over the reactor for every event it handles).
// New tasks go to the loops in turn.
struct Runtime::Impl {
    struct Loop {
        asio::io_context ioc{1};  // run by one thread: no locking among its handlers
        asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    };
    std::vector<std::unique_ptr<Loop>> loops;
    asio::thread_pool blocking{blocking_count()};
    std::vector<std::thread> workers;
    std::atomic<std::size_t> next{0};

    Impl() {
        const auto n = worker_count();
        loops.reserve(n);
        workers.reserve(n);
        for (std::size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
        for (auto& loop : loops) {
            workers.emplace_back([&ioc = loop->ioc] {
                t_on_worker = true;
                ioc.run();
            });
        }
    }
    ~Impl() {
        for (auto& loop : loops) {
            loop->work.reset();
            loop->ioc.stop();
        }
        for (auto& t : workers) t.join();
        blocking.stop();
        blocking.join();
    }

    asio::io_context& pick() { return loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()]->ioc; }
};

namespace {
std::mutex g_runtime_mutex;
}

struct RuntimeAccess {
    static Runtime::Impl& impl(Runtime& r) { return r.impl(); }
};

Runtime::Runtime() = default;
Runtime::~Runtime() = default;

Runtime& Runtime::instance() {
    // Never destroyed: worker threads may still run while the process exits.
    static Runtime* const rt = new Runtime;
    return *rt;
}

Runtime::Impl& Runtime::impl() {
    std::lock_guard lk(g_runtime_mutex);
    if (!impl_) impl_ = std::make_unique<Impl>();
    return *impl_;
}

Executor Runtime::executor() { return impl().pick().get_executor(); }

Executor Runtime::make_strand() { return asio::make_strand(impl().pick()); }

bool Runtime::on_worker_thread() { return t_on_worker; }

void Runtime::shutdown() {
    if (t_on_worker) throw std::logic_error("rt::shutdown called on a runtime thread");
    std::unique_ptr<Impl> old;
    {
        std::lock_guard lk(g_runtime_mutex);
        old = std::move(impl_);
    }
    old.reset();
}

void shutdown() { Runtime::instance().shutdown(); }

void spawn(Task<void> task) { asio::co_spawn(Runtime::instance().make_strand(), std::move(task), &report_escaped); }

Task<void> sleep(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

Task<bool> with_deadline_void(Task<void> op, Duration d) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, d);
    // Both branches run on this task's executor (a strand), so the
    // cancellation of the losing branch never races with its code.
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         timer.async_wait(asio::deferred));
    auto both = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, op_error, timer_ec] = co_await std::move(both);
    (void)timer_ec;
    if (order[0] != 0) co_return false;  // the deadline came first; op was cancelled
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
}

bool block_on_void(Task<void> op, Duration limit) {
    if (t_on_worker) throw std::logic_error("rt::block_on called on a runtime thread");
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr error;
    };
    auto st = std::make_shared<State>();
    asio::co_spawn(Runtime::instance().make_strand(), std::move(op), [st](std::exception_ptr e) {
        std::lock_guard lk(st->m);
        st->done = true;
        st->error = e;
        st->cv.notify_all();
    });
    std::unique_lock lk(st->m);
    const auto now = std::chrono::steady_clock::now();
    const bool bounded = limit < std::chrono::steady_clock::time_point::max() - now;
    if (bounded) {
        if (!st->cv.wait_until(lk, now + limit, [&] { return st->done; })) return false;
    } else {
        st->cv.wait(lk, [&] { return st->done; });
    }
    if (st->error) std::rethrow_exception(st->error);
    return true;
}

Task<void> run_blocking_erased(std::shared_ptr<BlockingJob> job) {
    auto w = std::make_shared<Wakeup>();
    asio::post(RuntimeAccess::impl(Runtime::instance()).blocking, [job, w] {
        job->run();
        w->fire();
    });
    auto suspended = w->suspend([w] { w->fire(asio::error::operation_aborted); });
    co_await std::move(suspended);
    if (const auto ec = w->result()) throw boost::system::system_error(ec, "run_blocking");
}

}  // namespace detail
}  // namespace zefo::rt
