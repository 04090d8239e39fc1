/*
 * Defines Result<T>, a variant holding either a value or an Error that carries a display text, and
 * Result<void>, which holds only an optional Error. The value accessors throw std::logic_error
 * with the error text when an error is held, while error() requires that one is.
 */
#pragma once
// A small value-or-error type for the desktop layer's fallible operations.
// The error is a display text; the layer never throws across its interface.

#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zefo::desktop {

struct Error {
    std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() & { check(); return std::get<0>(v_); }
    const T& value() const& { check(); return std::get<0>(v_); }
    T&& value() && { check(); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    // Only valid when an error is held; on a value, std::get throws std::bad_variant_access.
    const std::string& error() const { return std::get<1>(v_).message; }
    // Returns a copy of the held value, or a T constructed from fallback when an error is held.
    template <class U>
    T value_or(U&& fallback) const { return has_value() ? std::get<0>(v_) : T(std::forward<U>(fallback)); }

private:
    void check() const {
        if (!has_value()) throw std::logic_error("desktop::Result holds an error: " + error());
    }
    std::variant<T, Error> v_;
};

template <>
class Result<void> {
public:
    Result() = default;
    Result(Error error) : err_(std::move(error)) {}
    bool has_value() const { return !err_; }
    explicit operator bool() const { return has_value(); }
    void value() const {
        if (err_) throw std::logic_error("desktop::Result holds an error: " + err_->message);
    }
    // Only valid when an error is held: err_ is dereferenced without a check.
    const std::string& error() const { return err_->message; }

private:
    std::optional<Error> err_;
};

}  // namespace zefo::desktop
