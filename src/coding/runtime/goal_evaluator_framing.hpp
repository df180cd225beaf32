// What the goal evaluator model is sent: its fixed instruction, the framed data blocks and the
// supplemental evidence that a second attempt adds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kernel/message.hpp"

namespace quorvel::coding::runtime::controllers {

// The evaluator's system instruction.
std::string_view evaluator_instruction();

// The user text: goal, directions and assistant log, each sanitised, inside their boundary markers.
std::string frame_evaluator_input(std::string_view goal, std::string_view user_directions,
                                  std::string_view assistant_log);

// The system message with the instruction, then the user message with `user_text`.
std::vector<kernel::Message> evaluator_messages(std::string user_text);

// Adds the sanitised evidence just before the last assistant-log closing marker of `user_text`.
// A text without that marker is a broken invariant (std::logic_error).
void insert_supplemental_evidence(std::string& user_text, std::string_view evidence);

}  // namespace quorvel::coding::runtime::controllers
