// Timers: sleeping that ends at once when a token is cancelled.
#pragma once

#include <chrono>

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"

namespace quorvel::async {

using Clock = std::chrono::steady_clock;

// Sleeps for `duration`; fails with cancelled_error() as soon as `token` is cancelled, the task
// is cancelled through its slot, or the runtime shuts down. Like `CancelBinding`, this needs the
// task to run on a strand, as every task started by `spawn` or `block_on` does.
Task<Result<void>> sleep_for(Clock::duration duration, CancelToken token);

// Sleeps for `duration`; throws `Cancelled` when cancelled as above.
Task<void> sleep_for(Clock::duration duration);

// Ends with ok() once `token` is cancelled; with cancelled_error() when the wait itself is
// cancelled through the task's slot or the runtime shuts down.
Task<Result<void>> until_cancelled(CancelToken token);

}  // namespace quorvel::async
