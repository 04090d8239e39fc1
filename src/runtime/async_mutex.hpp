// An asynchronous mutex for runtime tasks, and Shared<T>: a record behind one.
//
// lock() suspends the task (never the thread) until the mutex is free.
// Waiters are served first come, first served: unlocking hands the mutex
// straight to the oldest waiter, so a later try_lock() cannot overtake it.
// A waiter that is cancelled (for example by with_deadline) leaves the
// queue without ever holding the mutex; a hand-off that already happened
// is completed and released by the guard as usual.
#pragma once

#include "runtime/runtime.hpp"

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace zefo::rt {

class AsyncMutex {
  public:
    // Holds the mutex; releases it when destroyed or on unlock().
    class Guard {
      public:
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        void unlock() noexcept {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }
        bool owns_lock() const noexcept { return m_ != nullptr; }

      private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        AsyncMutex* m_;
    };

    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the mutex. Throws boost::system::system_error
    // (operation_aborted) when the task is cancelled while waiting.
    Task<Guard> lock();
    // The mutex when it is free and nobody waits for it; nullopt otherwise.
    std::optional<Guard> try_lock();

    struct State;

  private:
    void unlock() noexcept;
    std::unique_ptr<State> state_;
};

namespace detail {

// A cheap-to-copy handle to one record behind its own AsyncMutex; copies
// share the record. Box holds `mutex` and `value`, and its released() runs
// each time a holder lets go, while the mutex is still held.
template <class Box>
class LockedRecord {
  public:
    using T = decltype(Box::value);

    // Access to the record while the mutex is held. The guard keeps the
    // record alive; using it after unlock() is an error.
    class Guard {
      public:
        Guard(Guard&&) noexcept = default;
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
            box_->released();
            lock_.unlock();
        }

      private:
        friend class LockedRecord;
        Guard(AsyncMutex::Guard g, std::shared_ptr<Box> b) : box_(std::move(b)), lock_(std::move(g)) {}
        std::shared_ptr<Box> box_;  // declared first: released after the lock
        AsyncMutex::Guard lock_;
    };

    // clang-format off
    LockedRecord()
        requires std::is_default_constructible_v<T>
            : box_(std::make_shared<Box>()) {}
    // clang-format on
    explicit LockedRecord(T value) : box_(std::make_shared<Box>(std::move(value))) {}
    template <class... A>
    explicit LockedRecord(std::in_place_t, A&&... a) : box_(std::make_shared<Box>(std::forward<A>(a)...)) {}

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

  protected:
    std::shared_ptr<Box> box_;
};

template <class T>
struct PlainBox {
    template <class... A>
    explicit PlainBox(A&&... a) : value(std::forward<A>(a)...) {}
    void released() noexcept {}
    AsyncMutex mutex;
    T value;
};

}  // namespace detail

// A cheap-to-copy handle to one T behind its own AsyncMutex. Copies share
// the same record.
template <class T>
class Shared : public detail::LockedRecord<detail::PlainBox<T>> {
    using Base = detail::LockedRecord<detail::PlainBox<T>>;

  public:
    using Base::Base;
};

}  // namespace zefo::rt
