// A small stand-in for std::expected (C++23), which g++ 12 lacks in C++20 mode.
// Holds either a value of type T or an error of type E.
#pragma once

#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace zefo {

// Wraps an error so that Expected's constructors can tell it apart from a value, even when T and E
// are the same type.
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

// Decays the argument's type, so unexpected("no") yields Unexpected<const char*>, which
// Expected<void, std::string> then turns into a std::string through its converting constructor.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// Thrown by value() when the Expected holds an error.
class BadExpectedAccess : public std::logic_error {
 public:
  BadExpectedAccess() : std::logic_error("value() called on an Expected that holds an error") {}
};

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  // Value-initializes T in alternative 0; this constructor exists only when T is default
  // constructible.
  Expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  // Alternatives are chosen by index, not by type, so with T == E a plain value still lands in
  // index 0; the constraints keep copies, moves and Unexpected<E> off this path.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)
  Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // The error always goes to index 1; G only needs to be convertible to E.
  template <class G>
    requires std::is_constructible_v<E, const G&>
  Expected(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
    requires std::is_constructible_v<E, G &&>
  Expected(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Only value() checks; operator* and error() call std::get directly, which throws
  // std::bad_variant_access on the wrong alternative.
  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  // The rvalue overload moves the value out, which is how a move-only T such as std::unique_ptr is
  // taken.
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  // Returns a copy of the held value, or fallback converted to T.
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

// Keeps a default-constructed E next to a flag, so E must be default constructible, and a
// default-constructed Expected means success.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
    requires std::is_constructible_v<E, const G&>
  Expected(const Unexpected<G>& u) : error_(u.error()), ok_(false) {}
  template <class G>
    requires std::is_constructible_v<E, G &&>
  Expected(Unexpected<G>&& u) : error_(std::move(u).error()), ok_(false) {}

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

}  // namespace zefo
