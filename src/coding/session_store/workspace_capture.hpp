// The per-turn capture of the working tree that code rewind needs: started at a turn's first
// request, awaited before the turn's tools run, its outcome kept until the next turn's capture.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/detail/event.hpp"
#include "base/async/task.hpp"

namespace quorvel::coding::session_store {

// A checkpoint id, or the failure's text.
struct CaptureOutcome {
    std::optional<std::string> checkpoint;
    std::string error;

    static CaptureOutcome succeeded(std::string id) { return {std::move(id), {}}; }
    static CaptureOutcome failed(std::string error) { return {std::nullopt, std::move(error)}; }
    bool operator==(const CaptureOutcome&) const = default;
};

// One capture in flight, awaited by any number of tasks; the first completion counts.
class PendingCapture {
public:
    void complete(CaptureOutcome outcome);
    // No time limit: ends when the capture does; none when the waiting task was cancelled.
    async::Task<std::optional<CaptureOutcome>> wait();

private:
    std::mutex mutex_;
    std::optional<CaptureOutcome> outcome_;
    async::detail::Event done_;
};

// What a waiter settled on; `first` when this waiter stored it (and so reports a failure).
struct SettledCapture {
    CaptureOutcome outcome;
    bool first = false;
};

class WorkspaceCaptureSlot {
public:
    // The snapshot hook's turn start: the new capture replaces what the slot held.
    std::shared_ptr<PendingCapture> begin();
    // Waits for the pending capture, or takes the stored outcome; none when the slot is empty
    // or the wait was cancelled. The lock is never held across the wait.
    async::Task<std::optional<SettledCapture>> settle();
    bool pending() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<PendingCapture> pending_;
    std::optional<CaptureOutcome> stored_;
};

}  // namespace quorvel::coding::session_store
