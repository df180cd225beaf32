// Answering a goal question: the answer goes into the conversation as a new input carrying the
// reply metadata, and the outcome of that delivery comes back to the runtime as its own command.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/async/task.hpp"
#include "coding/runtime/goal_question.hpp"
#include "coding/runtime/runtime_command.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

namespace goal_questions {

// One line per response ("No answer (declined)." or the selected labels, then the text), each
// "Q{n}: {line}" when there is more than one response, joined by "\n".
std::string reply_text(const nlohmann::json& prepared_answer);

// The reply metadata delivered with the answer, as compact JSON text.
std::string reply_metadata(const GoalQuestion& question);

// The goal half of an answer (tag 5): true when `id` names a goal question, which this then answers.
async::Task<bool> answer(RuntimeState& state, command::AnswerQuestion& request, std::uint64_t id);

// Waits for the delivery of an answer and reports its outcome to the runtime (tag 1), whatever
// became of the runtime meanwhile.
async::Task<void> report_delivery_outcome(async::WeakSender<RuntimeCommand> runtime,
                                          async::OneshotReceiver<RuntimeAnswer<DeliverReceipt>> delivery,
                                          std::uint64_t generation, std::uint64_t question_id, Reply<void> reply);

// The outcome of a goal question answer's delivery (tag 1).
void settle_answer_outcome(RuntimeState& state, command::GoalAnswerOutcome& outcome);

}  // namespace goal_questions

}  // namespace quorvel::coding::runtime
