// Result<T, E>: a value or an error (an Error unless stated), with helpers to add context and to propagate.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"

namespace quorvel {

// Holds either a value or an error, so that functions can report failure through their return
// value. The constructors are implicit, which lets a function return a plain T or E; callers test
// the result, then take the value or the error. QV_TRY and QV_CO_TRY do that test and pass the
// error on. The specialisation for void keeps the same interface without a value, so both macros
// work on it too.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& value) : state_(std::in_place_index<0>, value) {}
    Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
    // Accepts whatever T can be built from, such as a string literal for a Result<std::string>. T,
    // E and Result itself are excluded so that they go to their own constructors, and an error is
    // never turned into a value.
    template <typename U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
                 !std::is_same_v<std::remove_cvref_t<U>, E> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Result>)
    Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}
    Result(const E& error) : state_(std::in_place_index<1>, error) {}
    Result(E&& error) : state_(std::in_place_index<1>, std::move(error)) {}

    // Index 0 is the value and index 1 the error; the constructors and accessors all rely on this
    // order.
    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // The caller must have checked for success. The assert disappears under NDEBUG, and std::get
    // then throws std::bad_variant_access on the wrong alternative.
    T& value() & { assert(has_value()); return std::get<0>(state_); }
    const T& value() const& { assert(has_value()); return std::get<0>(state_); }
    // Moves the content out, which makes move-only values usable. The Result still reports a value
    // afterwards, but a moved-from one.
    T&& value() && { assert(has_value()); return std::get<0>(std::move(state_)); }
    // Copies the stored value, so T must be copyable. The fallback is built by the caller even
    // when it is not needed.
    T value_or(T fallback) const& { return has_value() ? value() : std::move(fallback); }

    // For a Result<bool>, `!r` asks whether the call failed while `!*r` looks at the answer
    // itself.
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!has_value()); return std::get<1>(state_); }
    const E& error() const& { assert(!has_value()); return std::get<1>(state_); }
    E&& error() && { assert(!has_value()); return std::get<1>(std::move(state_)); }

    // Wraps a failure in an outer message; a success passes through.
    Result context(std::string outer) &&
        requires requires(E& e, std::string s) { e.context(std::move(s)); }
    {
        // Changes the error in place, then moves the whole Result out, so the call can be chained
        // onto a temporary. The requires clause removes this method for error types without a
        // matching context().
        if (!has_value()) std::get<1>(state_).context(std::move(outer));
        return std::move(*this);
    }

private:
    std::variant<T, E> state_;
};

// A variant cannot hold void, so only an optional error is stored: empty means success, and a
// default-constructed object is a success.
template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(const E& error) : error_(error) {}
    Result(E&& error) : error_(std::move(error)) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    // Returns nothing, but gives QV_TRY a last expression that is valid for void as well.
    void value() const { assert(has_value()); }

    E& error() & { assert(!has_value()); return *error_; }
    const E& error() const& { assert(!has_value()); return *error_; }
    // The optional stays engaged after the move, so has_value() still answers false.
    E&& error() && { assert(!has_value()); return std::move(*error_); }

    Result context(std::string outer) &&
        requires requires(E& e, std::string s) { e.context(std::move(s)); }
    {
        if (error_) error_->context(std::move(outer));
        return std::move(*this);
    }

private:
    std::optional<E> error_;
};

// A successful Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace quorvel

// Evaluates a Result expression; on failure returns its error from the enclosing function,
// otherwise yields the value. Not for coroutines: use QV_CO_TRY there.
#define QV_TRY(expr)                                                  \
    ({                                                                \
        auto&& qv_try_result_ = (expr);                               \
        if (!qv_try_result_) return std::move(qv_try_result_).error(); \
        std::move(qv_try_result_).value();                            \
    })

// A coroutine may not use a plain return, hence co_return. The expression is evaluated once, and a
// named Result passed in is left moved-from.
#define QV_CO_TRY(expr)                                                  \
    ({                                                                   \
        auto&& qv_try_result_ = (expr);                                  \
        if (!qv_try_result_) co_return std::move(qv_try_result_).error(); \
        std::move(qv_try_result_).value();                               \
    })
