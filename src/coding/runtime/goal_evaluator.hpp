// The goal evaluator side call: asks a second model whether the goal is met and turns whatever
// happens into one outcome.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "capabilities/provider/provider.hpp"
#include "coding/runtime/goal_verdict.hpp"

namespace quorvel::coding::runtime {

inline constexpr std::string_view kControllersLogTarget = "quorvel_coding::controllers";
// Response text one attempt may return.
inline constexpr std::size_t kVerdictBudgetBytes = 32'768;

// One evaluation, moved into the call.
struct GoalEvaluationRequest {
    std::string goal;
    std::string assistant_log;
    std::string user_directions;
    // The native-log evidence; held back for the one retry unless `expand_evidence_first`.
    std::optional<std::string> supplemental_evidence;
    // The whole call's deadline, from its start.
    std::chrono::nanoseconds timeout{std::chrono::seconds(600)};
    capabilities::provider::ProviderPtr provider;
    // Shared with the runtime; firing it abandons the call.
    async::CancelToken cancel;
    GoalTicket ticket{};
    bool expand_evidence_first = false;
    // The deadline and the elapsed time run on this clock.
    Clock* clock = &system_clock();
};

namespace controllers {

// Never fails: a verdict, a malformed reply, a provider failure, the deadline and a cancellation
// all end in the outcome's verdict. At most two requests: the second only when an "unknown"
// verdict with a reason can be retried with the held-back evidence.
async::Task<EvaluatorOutcome> evaluate_goal(GoalEvaluationRequest request);

}  // namespace controllers

}  // namespace quorvel::coding::runtime
