#include "runtime/async_mutex.hpp"

#include "runtime/wakeup.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

namespace zefo::rt {

struct AsyncMutex::State {
    std::mutex m;
    bool locked = false;
    // Tasks waiting for the mutex, oldest first.
    std::deque<std::shared_ptr<detail::Wakeup>> waiters;

    // Releases the mutex, handing it to the oldest waiter if there is one.
    void release() {
        std::lock_guard lk(m);
        while (!waiters.empty()) {
            auto w = std::move(waiters.front());
            waiters.pop_front();
            if (w->fire()) return;  // handed off: the mutex stays locked for w
        }
        locked = false;
    }

    // Takes w out of the queue. True when w was still waiting.
    bool remove(const std::shared_ptr<detail::Wakeup>& w) {
        std::lock_guard lk(m);
        auto it = std::find(waiters.begin(), waiters.end(), w);
        if (it == waiters.end()) return false;
        waiters.erase(it);
        return true;
    }
};

AsyncMutex::AsyncMutex() : state_(std::make_unique<State>()) {}
AsyncMutex::~AsyncMutex() = default;

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lk(state_->m);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(this);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    State* st = state_.get();
    std::shared_ptr<detail::Wakeup> w;
    {
        std::lock_guard lk(st->m);
        if (!st->locked) {
            st->locked = true;
            w = nullptr;
        } else {
            w = std::make_shared<detail::Wakeup>();
            st->waiters.push_back(w);
        }
    }
    if (!w) co_return Guard(this);

    // Leaves the queue after a cancellation; a hand-off that already
    // happened is passed on, so the mutex is never lost.
    auto abandon = [st, w] {
        if (st->remove(w)) return;
        if (w->fired() && !w->result()) st->release();
    };
    try {
        auto suspended = w->suspend([st, w] {
            if (st->remove(w)) w->fire(boost::asio::error::operation_aborted);
        });
        co_await std::move(suspended);
    } catch (...) {
        abandon();
        throw;
    }
    if (const auto ec = w->result()) {
        abandon();
        throw boost::system::system_error(ec, "AsyncMutex::lock");
    }
    co_return Guard(this);
}

void AsyncMutex::unlock() noexcept { state_->release(); }

}  // namespace zefo::rt
