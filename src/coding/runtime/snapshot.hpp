// The conversation snapshot command and its waiters.
#pragma once

#include "base/async/task.hpp"
#include "coding/runtime/runtime_command.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;
struct StopOutcome;

// Answers the command's reply exactly once, now or when the next snapshot arrives (unless it
// throws first: the caller, which keeps the request, answers it then). During a turn
// every request waits for the turn's own snapshot, so one engine command serves them all.
async::Task<void> request_snapshot(RuntimeState& state, command::RequestSnapshot& request);

// Answers every waiter with the conversation, the stored session (the conversation itself without
// one) and the conversation revision; keeps the conversation for a runtime without a stored session.
async::Task<void> answer_snapshot_waiters_with(RuntimeState& state, SharedConversation conversation);

// After an agent stop: answers every waiter from the stop's snapshot, or `SnapshotUnavailable`, and
// publishes the end of a turn that was running (end code 8 when the engine reported none).
async::Task<void> answer_snapshot_waiters(RuntimeState& state, const StopOutcome& outcome);

}  // namespace quorvel::coding::runtime
