// with_timeout and with_cancel: race an awaitable against a timer or a token.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/cancel.hpp"
#include "base/async/clock_sleep.hpp"
#include "base/async/task.hpp"
#include "base/async/timer.hpp"

namespace quorvel::async {

namespace detail {

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};

// Result<T> stays as it is; void becomes Result<void>; any other T becomes Result<T>.
template <typename T>
using Flattened = std::conditional_t<IsResult<T>::value, T, Result<T>>;

// The operators need default-constructible results and end a race only on a success, so the
// task's value or exception is caught into an Outcome and rethrown after the race.
// Not an aggregate on purpose: g++ 12 mishandles aggregate temporaries around co_await.
template <typename T>
struct Outcome {
    Outcome() = default;
    std::optional<T> value;
    std::exception_ptr error;
};

template <typename T>
Task<Outcome<T>> capture(Task<T> task) {
    Outcome<T> out;
    try {
        out.value.emplace(co_await std::move(task));
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

inline Task<std::exception_ptr> capture(Task<void> task) {
    std::exception_ptr error;
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    co_return error;
}

// `other` ending with ok() means `task` lost with `lost()`; ending with an error (the race itself
// was cancelled, or the runtime is shutting down) gives that error.
template <typename T>
Task<Flattened<T>> race(Task<T> task, Task<Result<void>> other, Error (*lost)()) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto won = co_await (capture(std::move(task)) || std::move(other));
    if (won.index() == 1) {
        if (auto& done = std::get<1>(won); !done) co_return std::move(done).error();
        co_return lost();
    }
    auto& outcome = std::get<0>(won);
    if constexpr (std::is_void_v<T>) {
        if (outcome) std::rethrow_exception(outcome);
        co_return ok();
    } else {
        if (outcome.error) std::rethrow_exception(outcome.error);
        co_return std::move(*outcome.value);
    }
}

}  // namespace detail

// Runs `task` until it ends or `duration` passes; then it is cancelled through its slot and the
// result is an Error of kind `timed_out`. A Result<T> returned by `task` is passed through as is.
//
// Unsafe around an operation that consumes something: when the timer and the operation finish
// together, the operation may already have taken its value (off a channel, out of a reply) and
// the value is dropped with the losing branch. Receive with `recv_until`/`recv_for` instead,
// which give up inside the wait and never take a value after giving up.
template <typename T>
Task<detail::Flattened<T>> with_timeout(Clock::duration duration, Task<T> task) {
    return detail::race(std::move(task), sleep_for(duration, CancelToken()), &timed_out_error);
}

// Runs `task` until it ends or `token` is cancelled; then it is cancelled through its slot and
// the result is cancelled_error().
template <typename T>
Task<detail::Flattened<T>> with_cancel(CancelToken token, Task<T> task) {
    return detail::race(std::move(task), until_cancelled(std::move(token)), &cancelled_error);
}

// with_timeout on an injectable clock: the deadline is a sleep on `clock` (see sleep_on).
template <typename T>
Task<detail::Flattened<T>> with_timeout_on(quorvel::Clock& clock, std::chrono::nanoseconds duration, Task<T> task) {
    return detail::race(std::move(task), sleep_on(clock, duration, CancelToken()), &timed_out_error);
}

}  // namespace quorvel::async
