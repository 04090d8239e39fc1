// Published<T>: a record behind an AsyncMutex, like Shared<T>, whose state as
// of the last release of the mutex can be read at any time without waiting.
//
// Writers use lock()/try_lock() exactly as with Shared<T>: FIFO hand-off,
// cancellation-safe waits, a holder may await while it holds the record.
// When a guard is released, a copy of the record is published (while the
// mutex is still held, so publications are ordered). snapshot() returns the
// latest publication: a consistent record that never shows a half-done
// change, read from any thread, from a task or not, in the time of one
// atomic reference-count increment. A reader that must see the effects of a
// holder still at work takes lock() instead.
//
// Meant for small, copyable records that many read often and few write
// (a progress record polled by the interface): every release copies T.
#pragma once

#include "runtime/async_mutex.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zefo::rt {

template <class T>
class Published {
    struct Box {
        template <class... A>
        explicit Box(A&&... a) : value(std::forward<A>(a)...), published(std::make_shared<const T>(value)) {}
        void publish() {
            auto copy = std::make_shared<const T>(value);
            std::lock_guard lk(snapshot_m);
            published.swap(copy);  // the old copy is released outside the lock
        }
        AsyncMutex mutex;
        T value;
        std::mutex snapshot_m;  // held only for one pointer copy or swap
        std::shared_ptr<const T> published;
    };

  public:
    // Access to the record while the mutex is held. Releasing it (unlock() or
    // destruction) publishes the record, then frees the mutex.
    class Guard {
      public:
        Guard(Guard&& o) noexcept : box_(std::move(o.box_)), lock_(std::move(o.lock_)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                box_ = std::move(o.box_);
                lock_ = std::move(o.lock_);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        T* operator->() const noexcept { return &box_->value; }
        T& operator*() const noexcept { return box_->value; }
        void unlock() noexcept {
            if (!lock_.owns_lock()) return;
            try {
                box_->publish();
            } catch (...) {
                // Out of memory: readers keep the previous publication.
            }
            lock_.unlock();
        }

      private:
        friend class Published;
        Guard(AsyncMutex::Guard g, std::shared_ptr<Box> b) : box_(std::move(b)), lock_(std::move(g)) {}
        std::shared_ptr<Box> box_;  // declared first: released after the lock
        AsyncMutex::Guard lock_;
    };

    // clang-format off
    Published()
        requires std::is_default_constructible_v<T>
            : box_(std::make_shared<Box>()) {}
    // clang-format on
    explicit Published(T value) : box_(std::make_shared<Box>(std::move(value))) {}

    Task<Guard> lock() const {
        auto box = box_;  // the record outlives the wait even if this handle goes
        auto g = co_await box->mutex.lock();
        co_return Guard(std::move(g), std::move(box));
    }
    std::optional<Guard> try_lock() const {
        auto g = box_->mutex.try_lock();
        if (!g) return std::nullopt;
        return Guard(std::move(*g), box_);
    }

    // The record as of the last release of the mutex (or as constructed).
    std::shared_ptr<const T> snapshot() const {
        std::lock_guard lk(box_->snapshot_m);
        return box_->published;
    }

  private:
    std::shared_ptr<Box> box_;
};

}  // namespace zefo::rt
