// The agent handle's `user-questions` service: questions put to the driver of the handle.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "harness/handle/shared.hpp"
#include "harness/user_questions.hpp"

namespace quorvel::harness::handle {

std::shared_ptr<plexus::UserQuestions> questions_service(std::shared_ptr<HandleShared> shared);

// The "request_user_input" payload of a question: one `UserInputRequest`, plus "question_call_id"
// when a tool call asks and "authorization_required" when the question is about a call.
nlohmann::ordered_json question_payload(const plexus::UserQuestion& question,
                                        const std::optional<std::string>& call_id);

// What a driver's answer (none when there was none) means for the question.
plexus::QuestionOutcome read_question_answer(const std::optional<nlohmann::json>& answer);

}  // namespace quorvel::harness::handle
