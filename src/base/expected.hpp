// A small stand-in for std::expected (C++23), which g++ 12 lacks in C++20 mode.
// Holds either a value of type T or an error of type E (by default the
// shell's one error type, zefo::Error). Failing functions return
//   return zefo::fail("could not read " + path);      // a text
//   return zefo::fail(Error{"rejected", json_value});  // a structured error
// and callers pass failures up with ZEFO_TRY / ZEFO_CO_TRY (below).
#pragma once

#include "base/error.hpp"

#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace zefo {

template <class E>
class Unexpected {
  public:
    explicit Unexpected(E e) : error_(std::move(e)) {}
    E& error() & { return error_; }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

  private:
    E error_;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// Thrown by value() when the Expected holds an error.
class BadExpectedAccess : public std::logic_error {
  public:
    BadExpectedAccess() : std::logic_error("value() called on an Expected that holds an error") {}
};

template <class T, class E = Error>
class [[nodiscard]] Expected;

template <class T, class E>
class [[nodiscard]] Expected {
  public:
    using value_type = T;
    using error_type = E;

    // clang-format off
    Expected()
        requires std::is_default_constructible_v<T>
            : v_(std::in_place_index<0>) {}
    template <class U = T>
        requires(std::is_constructible_v<T, U &&> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)
    Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class G>
        requires std::is_constructible_v<E, const G&>
    Expected(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
    template <class G>
        requires std::is_constructible_v<E, G &&>
    Expected(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}
    // clang-format on

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & {
        check();
        return std::get<0>(v_);
    }
    const T& value() const& {
        check();
        return std::get<0>(v_);
    }
    T&& value() && {
        check();
        return std::get<0>(std::move(v_));
    }
    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    T&& operator*() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }

  private:
    void check() const {
        if (!has_value()) throw BadExpectedAccess();
    }
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    Expected() = default;
    // clang-format off
    template <class G>
        requires std::is_constructible_v<E, const G&>
    Expected(const Unexpected<G>& u) : error_(u.error()), ok_(false) {}
    template <class G>
        requires std::is_constructible_v<E, G &&>
    Expected(Unexpected<G>&& u) : error_(std::move(u).error()), ok_(false) {}
    // clang-format on

    bool has_value() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    void value() const {
        if (!ok_) throw BadExpectedAccess();
    }
    E& error() & { return error_; }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

  private:
    E error_{};
    bool ok_ = true;
};

// The error side of an Expected<T, Error>: converts to any Expected<T, Error>.
inline Unexpected<Error> fail(Error error) { return Unexpected<Error>(std::move(error)); }

}  // namespace zefo

// Early return on failure. The expression gives an Expected; when it holds an
// error, the enclosing function returns that error (converted to its own
// error type, so an Expected<T, std::string> passes up into an
// Expected<U, Error>). With a declaration first, the value is moved into it.
// ZEFO_TRY is for plain functions, ZEFO_CO_TRY for coroutines (co_return).
//
// Example:
//   zefo::Expected<Config> load(const fs::path& file) {
//     ZEFO_TRY(std::string text, read_text(file));   // binds the value
//     ZEFO_TRY(check_size(text));                    // only checks
//     return parse(text);
//   }
//   rt::Task<zefo::Expected<int>> count() {
//     ZEFO_CO_TRY(auto reply, co_await fetch());
//     co_return static_cast<int>(reply.size());
//   }
//
// The expression is evaluated once into a named local before anything else is
// done with it, which also keeps it clear of the g++ 12 coroutine trap (see
// runtime/runtime.hpp). An expression with a top-level comma outside
// parentheses (a template argument list) must be wrapped in parentheses. Two
// of these on one source line clash: write one per line.
#define ZEFO_DETAIL_CAT2(a, b) a##b
#define ZEFO_DETAIL_CAT(a, b) ZEFO_DETAIL_CAT2(a, b)
#define ZEFO_DETAIL_TMP ZEFO_DETAIL_CAT(zefo_try_result_, __LINE__)
#define ZEFO_DETAIL_PICK(_1, _2, name, ...) name
#define ZEFO_DETAIL_TRY_CHECK(ret, expr)                                                    \
    do {                                                                                    \
        auto zefo_try_checked = (expr);                                                     \
        if (!zefo_try_checked) ret ::zefo::unexpected(std::move(zefo_try_checked).error()); \
    } while (false)
#define ZEFO_DETAIL_TRY_BIND(ret, decl, expr)                                         \
    auto ZEFO_DETAIL_TMP = (expr);                                                    \
    if (!ZEFO_DETAIL_TMP) ret ::zefo::unexpected(std::move(ZEFO_DETAIL_TMP).error()); \
    decl = std::move(*ZEFO_DETAIL_TMP)
#define ZEFO_TRY(...) \
    ZEFO_DETAIL_PICK(__VA_ARGS__, ZEFO_DETAIL_TRY_BIND, ZEFO_DETAIL_TRY_CHECK, unused)(return, __VA_ARGS__)
#define ZEFO_CO_TRY(...) \
    ZEFO_DETAIL_PICK(__VA_ARGS__, ZEFO_DETAIL_TRY_BIND, ZEFO_DETAIL_TRY_CHECK, unused)(co_return, __VA_ARGS__)
