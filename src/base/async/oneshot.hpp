// One-shot replies: a sender fulfilled once from any thread, a receiver awaited by a task.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/cancel.hpp"
#include "base/async/detail/event.hpp"
#include "base/async/task.hpp"
#include "base/async/timer.hpp"

namespace quorvel::async {

namespace detail {

template <typename T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;
    bool receiver_gone = false;
    Event ready;

    Task<Result<T>> recv(const CancelToken* token, std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
        for (;;) {
            std::uint64_t seen = ready.epoch();
            {
                std::lock_guard lock(mutex);
                if (value) {
                    T out = std::move(*value);
                    value.reset();
                    co_return out;
                }
                if (sender_done) co_return Error("reply sender dropped without a reply");
            }
            auto waited = co_await ready.wait(seen, token, deadline);
            if (!waited) co_return waited.error();
        }
    }
};

}  // namespace detail

template <typename T>
class OneshotReceiver;

// Move-only. `send` fulfils the reply once; destroying the sender without sending gives the
// receiver an error.
template <typename T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            finish(std::nullopt);
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { finish(std::nullopt); }

    // False when the receiver is already gone (the value is dropped) or this was used already.
    bool send(T value) { return finish(std::move(value)); }

    // True once the receiver has been destroyed: the reply is no longer wanted.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

private:
    template <typename U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

    bool finish(std::optional<T> value) {
        if (!state_) return false;
        auto state = std::move(state_);
        bool delivered = false;
        {
            std::lock_guard lock(state->mutex);
            state->sender_done = true;
            if (value && !state->receiver_gone) {
                state->value = std::move(value);
                delivered = true;
            }
        }
        state->ready.notify_all();
        return delivered;
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

// Move-only; awaited once for the reply.
template <typename T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    // The reply; an error when the sender was dropped without one, cancelled_error() when the
    // task is cancelled through its slot, the token is cancelled or the runtime shuts down.
    Task<Result<T>> recv() { return state_->recv(nullptr); }
    Task<Result<T>> recv(CancelToken token) { co_return co_await state_->recv(&token); }

    // As above, giving up with timed_out_error() once `deadline` passes; a reply that meets the
    // deadline is either returned or still there for the next `recv`, never lost.
    Task<Result<T>> recv_until(Clock::time_point deadline) { return state_->recv(nullptr, deadline); }
    Task<Result<T>> recv_until(Clock::time_point deadline, CancelToken token) {
        co_return co_await state_->recv(&token, deadline);
    }
    Task<Result<T>> recv_for(Clock::duration timeout) { return recv_until(Clock::now() + timeout); }
    Task<Result<T>> recv_for(Clock::duration timeout, CancelToken token) {
        return recv_until(Clock::now() + timeout, std::move(token));
    }

private:
    template <typename U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
        : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        state_->value.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace quorvel::async
