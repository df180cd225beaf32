// The goal's channels.
#include "coding/runtime/goal_feeds.hpp"

#include <utility>

namespace quorvel::coding::runtime {

// Creates the two unbounded channels and moves their four ends into one struct; the initialisers
// must follow the field order, sender before receiver.
GoalFeeds GoalFeeds::make() {
    auto [verdict_sender, verdicts] = async::make_unbounded_channel<EvaluatorOutcome>();
    auto [wakeup_sender, wakeups] = async::make_unbounded_channel<GoalWakeup>();
    return GoalFeeds{std::move(verdict_sender), std::move(verdicts), std::move(wakeup_sender), std::move(wakeups)};
}

}  // namespace quorvel::coding::runtime
