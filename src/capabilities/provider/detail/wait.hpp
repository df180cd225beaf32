// Cancellable waits of the provider's tasks: sleeps on the injected clock and cancellation checks.
#pragma once

#include <chrono>

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"
#include "base/clock.hpp"

namespace quorvel::capabilities::provider::detail {

// True when the awaiting task has been cancelled through its slot or `token` is cancelled.
async::Task<bool> cancel_requested(const async::CancelToken* token);

// Sleeps for `delay`; false when the token or the task's own cancellation ended it early. On the
// real clock this is a timer; an injected clock (tests) sleeps in its own way and must not block.
async::Task<bool> sleep_on(Clock& clock, std::chrono::milliseconds delay, const async::CancelToken* token);

}  // namespace quorvel::capabilities::provider::detail
