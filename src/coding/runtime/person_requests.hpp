// Requests for the person during a turn: questions and approvals, and the answers to them.
#pragma once

#include "base/async/task.hpp"
#include "coding/runtime/runtime_command.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

// Answers the command's reply exactly once.
async::Task<void> answer_question(RuntimeState& state, command::AnswerQuestion request);

}  // namespace quorvel::coding::runtime
