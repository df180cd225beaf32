// Sleeping on an injectable clock: a real timer on the system clock, the clock's own sleep otherwise.
#pragma once

#include <chrono>

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"
#include "base/clock.hpp"

namespace quorvel::async {

// Sleeps for `delay`; fails with cancelled_error() when `token`, the task's slot or shutdown ends
// it. On the system clock this is a cancellable timer; an injected clock (tests) sleeps its own way
// and must return promptly (it records or advances time), after which cancellation is checked.
Task<Result<void>> sleep_on(quorvel::Clock& clock, std::chrono::nanoseconds delay, CancelToken token = CancelToken());

}  // namespace quorvel::async
