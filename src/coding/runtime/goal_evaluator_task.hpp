// The background task that runs one goal evaluation and hands its outcome to the runtime.
#pragma once

#include "base/async/channel.hpp"
#include "base/async/task.hpp"
#include "coding/runtime/goal_evaluator.hpp"

namespace quorvel::coding::runtime {

// Runs the evaluation and sends its outcome; a failed evaluation (an exception, or the task
// aborted) sends Error "evaluator task failed" with the request's ticket instead. A closed
// channel drops the outcome. Started detached; the runtime learns of it only through `outcomes`.
async::Task<void> evaluator_task(GoalEvaluationRequest request, async::Sender<EvaluatorOutcome> outcomes);

}  // namespace quorvel::coding::runtime
