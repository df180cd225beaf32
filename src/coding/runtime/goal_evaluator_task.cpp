// The evaluator task: one evaluation, one outcome on the runtime's channel.
#include "coding/runtime/goal_evaluator_task.hpp"

#include <exception>
#include <utility>

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::runtime {

async::Task<void> evaluator_task(GoalEvaluationRequest request, async::Sender<EvaluatorOutcome> outcomes) {
    const GoalTicket ticket = request.ticket;
    std::optional<EvaluatorOutcome> outcome;
    try {
        auto evaluation = controllers::evaluate_goal(std::move(request));
        outcome.emplace(co_await std::move(evaluation));
    } catch (...) {
        outcome.emplace();
        outcome->verdict = EvaluatorVerdict::error("evaluator task failed");
        outcome->ticket = ticket;
    }
    (void)outcomes.try_send(std::move(*outcome));
}

}  // namespace quorvel::coding::runtime

#pragma GCC diagnostic pop
