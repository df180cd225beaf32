// A value computed at most once, on first use, that concurrent first users wait for; movable.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel {

// Concurrent first callers of get_or_init block until one initialiser has finished, and all see
// the same value. An initialiser that throws leaves the cell empty for the next caller. Moving a
// cell is for building its owner; nothing may use the cell while it is being moved.
template <typename T>
class OnceCell {
public:
    OnceCell() : state_(std::make_unique<State>()) {}

    // A mutex rather than std::call_once: a call_once whose function throws leaves the flag stuck
    // under ThreadSanitizer's interceptor, so the retry after a failed initialiser would hang.
    template <typename Init>
    const T& get_or_init(Init&& init) {
        if (state_->ready.load(std::memory_order_acquire)) return *state_->value;
        std::lock_guard lock(state_->init_mutex);
        if (!state_->ready.load(std::memory_order_relaxed)) {
            state_->value.emplace(std::forward<Init>(init)());
            state_->ready.store(true, std::memory_order_release);
        }
        return *state_->value;
    }

    // The value when it has been set, else null; never waits.
    const T* get() const {
        return state_->ready.load(std::memory_order_acquire) ? &*state_->value : nullptr;
    }

private:
    struct State {
        std::mutex init_mutex;
        std::atomic<bool> ready = false;
        std::optional<T> value;
    };
    std::unique_ptr<State> state_;
};

}  // namespace quorvel
