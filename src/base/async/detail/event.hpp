// Event: wakes coroutines parked on a condition from any thread; the base of channels and cells.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"

namespace quorvel::async::detail {

// Waiters read `epoch()`, check their condition under their own lock, then `wait(epoch)`;
// a `notify_all()` after the read wakes them, so no wake-up is lost between check and wait.
class Event {
public:
    Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event();

    std::uint64_t epoch() const;
    void notify_all();

    // Ends once the epoch differs from `seen`. Fails with cancelled_error() when `token` is
    // cancelled, the calling task is cancelled through its slot, or the runtime shuts down, and
    // with timed_out_error() once `deadline` has passed. A wake-up and the deadline meeting end
    // as a wake-up. Works on any executor (no strand needed).
    Task<Result<void>> wait(std::uint64_t seen, const CancelToken* token,
                            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::async::detail
