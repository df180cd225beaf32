// One workspace capture running in the background, awaitable by every party that needs its tree:
// the next turn's prompt checkpoint, the steps of this turn, its end and the capture query.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/detail/event.hpp"
#include "base/async/task.hpp"
#include "base/result.hpp"
#include "capabilities/session/rewind_store.hpp"

namespace quorvel::capabilities::session::snapshot {

inline constexpr std::string_view kCaptureTaskLost = "capture_task_failed";

// A captured tree id, none when the store had nothing to capture, or the failure.
using CaptureOutcome = Result<std::optional<std::string>>;

class SharedCapture {
public:
    // Runs `store->capture(pin)` on the blocking pool of the calling thread's runtime. A capture
    // that throws, or whose task ends before it answers, ends as kCaptureTaskLost.
    static std::shared_ptr<SharedCapture> start(RewindStoreHandle store, std::string pin);

    // The outcome once known; a waiter that is itself cancelled gets kCaptureTaskLost.
    async::Task<CaptureOutcome> wait();
    std::optional<CaptureOutcome> peek() const;

    // The first outcome stays; later ones are dropped.
    void finish(CaptureOutcome outcome);

private:
    mutable std::mutex mutex_;
    std::optional<CaptureOutcome> outcome_;
    async::detail::Event done_;
};

using CaptureHandle = std::shared_ptr<SharedCapture>;

}  // namespace quorvel::capabilities::session::snapshot
