// The conversation snapshot command and its waiters.
#pragma once

#include "base/async/task.hpp"
#include "coding/runtime/runtime_command.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;
struct StopOutcome;

// Answers the command's reply exactly once, now or when the next snapshot arrives.
async::Task<void> request_snapshot(RuntimeState& state, command::RequestSnapshot request);

// After an agent stop: answers every waiter from the stop's snapshot, or `SnapshotUnavailable`.
void answer_snapshot_waiters(RuntimeState& state, const StopOutcome& outcome);

}  // namespace quorvel::coding::runtime
