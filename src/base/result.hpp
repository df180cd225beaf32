// Result<T>: a value or an Error, with helpers to add context and to propagate.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"

namespace quorvel {

template <typename T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    Result(const T& value) : state_(std::in_place_index<0>, value) {}
    Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <typename U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Error> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Result>)
    Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(state_); }
    const T& value() const& { assert(has_value()); return std::get<0>(state_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(state_)); }
    T value_or(T fallback) const& { return has_value() ? value() : std::move(fallback); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    Error& error() & { assert(!has_value()); return std::get<1>(state_); }
    const Error& error() const& { assert(!has_value()); return std::get<1>(state_); }
    Error&& error() && { assert(!has_value()); return std::get<1>(std::move(state_)); }

    // Wraps a failure in an outer message; a success passes through.
    Result context(std::string outer) && {
        if (!has_value()) std::get<1>(state_).context(std::move(outer));
        return std::move(*this);
    }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;

    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }

    Error& error() & { return *error_; }
    const Error& error() const& { return *error_; }
    Error&& error() && { return std::move(*error_); }

    Result context(std::string outer) && {
        if (error_) error_->context(std::move(outer));
        return std::move(*this);
    }

private:
    std::optional<Error> error_;
};

// A successful Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace quorvel

// Evaluates a Result expression; on failure returns its Error from the enclosing function,
// otherwise yields the value. Not for coroutines: use QV_CO_TRY there.
#define QV_TRY(expr)                                                  \
    ({                                                                \
        auto&& qv_try_result_ = (expr);                               \
        if (!qv_try_result_) return std::move(qv_try_result_).error(); \
        std::move(qv_try_result_).value();                            \
    })

#define QV_CO_TRY(expr)                                                  \
    ({                                                                   \
        auto&& qv_try_result_ = (expr);                                  \
        if (!qv_try_result_) co_return std::move(qv_try_result_).error(); \
        std::move(qv_try_result_).value();                               \
    })
