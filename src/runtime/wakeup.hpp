// Internal to the runtime and net layers: one suspended task that any thread
// may resume exactly once. Includes Asio; keep it out of public headers.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace zefo::rt::detail {

class Wakeup : public std::enable_shared_from_this<Wakeup> {
  public:
    // Suspends the calling task until fire(); result() then gives the code
    // given to fire(). When the task is cancelled while suspended, on_cancel
    // runs (on the task's executor); it should end the work and call
    // fire(operation_aborted). Awaiting it throws operation_aborted without
    // suspending when the task was already cancelled before.
    // Use as: auto s = w->suspend(f); co_await std::move(s);
    // (the awaited task is named first: see the compiler trap in runtime.hpp).
    Task<void> suspend(std::function<void()> on_cancel);

    // Resumes the waiting task on its own executor, or lets the next wait()
    // finish at once. Only the first call counts; it returns true.
    bool fire(boost::system::error_code ec = {});

    bool fired() const {
        std::lock_guard lk(m_);
        return fired_;
    }
    boost::system::error_code result() const {
        std::lock_guard lk(m_);
        return ec_;
    }

  private:
    struct PendingBase {
        virtual ~PendingBase() = default;
        virtual void complete() = 0;
    };
    template <class Handler>
    struct Pending final : PendingBase {
        explicit Pending(Handler&& h) : handler(std::move(h)) {}
        void complete() override {
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::defer(ex, [h = std::move(handler)]() mutable {
                // Runs on the task's executor, where cancellation is emitted too.
                boost::asio::get_associated_cancellation_slot(h).clear();
                std::move(h)();
            });
        }
        Handler handler;
    };

    mutable std::mutex m_;
    bool fired_ = false;
    boost::system::error_code ec_;
    std::unique_ptr<PendingBase> pending_;
};

inline Task<void> Wakeup::suspend(std::function<void()> on_cancel) {
    // Not a coroutine itself: the initiation runs once the caller suspends.
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [self = shared_from_this(), on_cancel = std::move(on_cancel)](auto handler) mutable {
            using H = decltype(handler);
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            std::unique_ptr<PendingBase> p = std::make_unique<Pending<H>>(std::move(handler));
            {
                std::lock_guard lk(self->m_);
                if (!self->fired_) {
                    if (slot.is_connected()) {
                        slot.assign([on_cancel = std::move(on_cancel)](boost::asio::cancellation_type t) {
                            if (t != boost::asio::cancellation_type::none) on_cancel();
                        });
                    }
                    self->pending_ = std::move(p);
                    return;
                }
            }
            p->complete();
        },
        boost::asio::use_awaitable);
}

inline bool Wakeup::fire(boost::system::error_code ec) {
    std::unique_ptr<PendingBase> p;
    {
        std::lock_guard lk(m_);
        if (fired_) return false;
        fired_ = true;
        ec_ = ec;
        p = std::move(pending_);
    }
    if (p) p->complete();
    return true;
}

}  // namespace zefo::rt::detail
