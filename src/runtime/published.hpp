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

namespace detail {

template <class T>
struct PublishingBox {
    template <class... A>
    explicit PublishingBox(A&&... a) : value(std::forward<A>(a)...), published(std::make_shared<const T>(value)) {}
    // Publishes a copy of the record; the old copy is released outside the
    // snapshot lock.
    void released() noexcept {
        try {
            auto copy = std::make_shared<const T>(value);
            std::lock_guard lk(snapshot_m);
            published.swap(copy);
        } catch (...) {
            // Out of memory: readers keep the previous publication.
        }
    }
    AsyncMutex mutex;
    T value;
    std::mutex snapshot_m;  // held only for one pointer copy or swap
    std::shared_ptr<const T> published;
};

}  // namespace detail

template <class T>
class Published : public detail::LockedRecord<detail::PublishingBox<T>> {
    using Base = detail::LockedRecord<detail::PublishingBox<T>>;

  public:
    using Base::Base;

    // The record as of the last release of the mutex (or as constructed).
    std::shared_ptr<const T> snapshot() const {
        std::lock_guard lk(this->box_->snapshot_m);
        return this->box_->published;
    }
};

}  // namespace zefo::rt
