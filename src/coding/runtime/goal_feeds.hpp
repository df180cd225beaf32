// The two channels the goal's background work answers on: evaluation outcomes and recovery wake-ups.
#pragma once

#include "base/async/channel.hpp"
#include "coding/runtime/goal_verdict.hpp"
#include "coding/runtime/goal_wakeup_timer.hpp"

namespace quorvel::coding::runtime {

struct GoalFeeds {
    async::Sender<EvaluatorOutcome> verdict_sender;
    async::Receiver<EvaluatorOutcome> verdicts;
    async::Sender<GoalWakeup> wakeup_sender;
    async::Receiver<GoalWakeup> wakeups;

    static GoalFeeds make();
};

}  // namespace quorvel::coding::runtime
