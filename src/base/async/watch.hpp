// Watch cells: the latest value of something, with tasks awaiting its changes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/async/cancel.hpp"
#include "base/async/detail/event.hpp"
#include "base/async/task.hpp"

namespace quorvel::async {

namespace detail {

template <typename T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool sender_gone = false;
    Event changed;

    void close() {
        {
            std::lock_guard lock(mutex);
            sender_gone = true;
        }
        changed.notify_all();
    }
};

}  // namespace detail

template <typename T>
class WatchReceiver;

// The one writer of a cell (move-only). Destroying it ends receivers' waits with an error once
// they have seen the last value.
template <typename T>
class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            if (state_) state_->close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() {
        if (state_) state_->close();
    }

    // Replaces the value and wakes every receiver.
    void send(T value) {
        {
            std::lock_guard lock(state_->mutex);
            state_->value = std::move(value);
            ++state_->version;
        }
        state_->changed.notify_all();
    }

    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A new receiver that has seen the current value.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

private:
    template <typename U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::WatchState<T>> state_;
};

// A reader of a cell. Each copy tracks which version it has seen.
template <typename T>
class WatchReceiver {
public:
    // The latest value; does not count as seeing it.
    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // Waits for a value newer than the last one this receiver saw (the one current when it was
    // made, or the last returned here) and returns it. An error when the sender is gone and no
    // newer value is left; cancelled_error() when cancelled.
    Task<Result<T>> changed() { return wait_changed(nullptr); }
    Task<Result<T>> changed(CancelToken token) { co_return co_await wait_changed(&token); }

private:
    friend class WatchSender<T>;
    template <typename U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
    }

    Task<Result<T>> wait_changed(const CancelToken* token) {
        for (;;) {
            std::uint64_t epoch = state_->changed.epoch();
            {
                std::lock_guard lock(state_->mutex);
                if (state_->version != seen_) {
                    seen_ = state_->version;
                    co_return state_->value;
                }
                if (state_->sender_gone) co_return Error("watch sender dropped");
            }
            if (auto waited = co_await state_->changed.wait(epoch, token); !waited) {
                co_return waited.error();
            }
        }
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace quorvel::async
