// The workspace capture slot: one pending capture shared by its waiters, then its stored outcome.
#include "coding/session_store/workspace_capture.hpp"

namespace quorvel::coding::session_store {

// Passes one capture's outcome from the task that produces it to those waiting for it. begin()
// puts a fresh PendingCapture in the slot, complete() fills it and wakes the waiters, and settle()
// waits on it and then stores the outcome for later callers.
void PendingCapture::complete(CaptureOutcome outcome) {
    {
        std::lock_guard lock(mutex_);
        if (outcome_) return;
        outcome_ = std::move(outcome);
    }
    done_.notify_all();
}

async::Task<std::optional<CaptureOutcome>> PendingCapture::wait() {
    for (;;) {
        // The epoch is read before the outcome is checked, so a complete() that lands between the
        // check and the wait is not missed.
        const std::uint64_t epoch = done_.epoch();
        {
            std::lock_guard lock(mutex_);
            if (outcome_) co_return *outcome_;
        }
        auto woke = co_await done_.wait(epoch, nullptr);
        if (!woke) co_return std::nullopt;
    }
}

std::shared_ptr<PendingCapture> WorkspaceCaptureSlot::begin() {
    auto capture = std::make_shared<PendingCapture>();
    std::lock_guard lock(mutex_);
    pending_ = capture;
    stored_.reset();
    return capture;
}

bool WorkspaceCaptureSlot::pending() const {
    std::lock_guard lock(mutex_);
    return pending_ != nullptr;
}

async::Task<std::optional<SettledCapture>> WorkspaceCaptureSlot::settle() {
    std::shared_ptr<PendingCapture> capture;
    {
        std::lock_guard lock(mutex_);
        if (!pending_) {
            if (stored_) co_return SettledCapture{*stored_, false};
            co_return std::nullopt;
        }
        capture = pending_;
    }
    std::optional<CaptureOutcome> completed = co_await capture->wait();
    if (!completed) co_return std::nullopt;
    CaptureOutcome outcome = std::move(*completed);
    std::lock_guard lock(mutex_);
    // Only the waiter that still finds its own capture here stores the outcome. If begin() ran
    // during the wait, pending_ is a different capture and stored_ was cleared, so this waiter
    // falls back to its own outcome.
    if (pending_ == capture) {
        pending_.reset();
        stored_ = outcome;
        co_return SettledCapture{std::move(outcome), true};
    }
    // Another waiter got there first (or the next turn's capture began): use what it stored.
    co_return SettledCapture{stored_.value_or(outcome), false};
}

}  // namespace quorvel::coding::session_store
