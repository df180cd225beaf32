// CancelToken: a tree of cancellation flags with callbacks; cheap to copy and to include.
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "base/result.hpp"

namespace quorvel::async {

// The error every cancelled operation ends with (kind `cancelled`).
Error cancelled_error();
// The error a wait ends with when its time or deadline passes (kind `timed_out`).
Error timed_out_error();

// Thrown by the awaitables that return no Result (`sleep_for(d)`, `Receiver::recv()`) when they
// are cancelled; `spawn` ends a task that lets it escape quietly.
struct Cancelled : std::exception {
    const char* what() const noexcept override { return "cancelled"; }
};

// A shared cancellation flag. Copies share the flag; `child()` makes a token that is cancelled
// with this one but can also be cancelled alone. Cancellation is one-way and thread-safe.
//
// To make `co_await` on a timer, channel or socket end when a token is cancelled, pass the token
// to the operation (`sleep_for(d, token)`, `rx.recv(token)`) or bind it with `CancelBinding`
// (cancel_asio.hpp).
class CancelToken {
public:
    // Keeps a callback registered while it lives; destroying it removes the callback and, if the
    // callback is running on another thread at that moment, waits for it to finish.
    class [[nodiscard]] Registration {
    public:
        Registration() noexcept;
        Registration(Registration&&) noexcept;
        Registration& operator=(Registration&&) noexcept;
        ~Registration();
        // Removes the callback now.
        void reset();

    private:
        friend class CancelToken;
        struct Impl;
        explicit Registration(std::unique_ptr<Impl> impl);
        std::unique_ptr<Impl> impl_;
    };

    // A new root token, not cancelled.
    CancelToken();

    // A token cancelled when this one is (at once if this one already is).
    CancelToken child() const;

    void cancel() const;
    bool is_cancelled() const;
    // ok(), or cancelled_error() once cancelled.
    Result<void> check() const;

    // Runs `fn` once on the thread that cancels, or at once on this thread if already cancelled.
    // `fn` must not throw and should be short: it runs while `cancel()` is in progress.
    Registration on_cancel(std::function<void()> fn) const;

    // True when both share the same flag.
    bool operator==(const CancelToken& other) const { return state_ == other.state_; }

private:
    struct State;
    explicit CancelToken(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::async
