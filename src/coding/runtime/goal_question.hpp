// GoalQuestion: a question to the person that a goal still waits on, as the runtime keeps and lists it.
#pragma once

#include <cstdint>

#include "config/json_value.hpp"

namespace quorvel::coding::runtime {

struct GoalQuestion {
    // Shown and typed as a decimal number.
    std::uint64_t id = 0;
    // The stored arguments of the `request_user_input` call that asked it (its `question_call_id`
    // among them).
    config::OrderedJsonValue arguments;
    // Set while the person's answer is on its way into the conversation; a failed delivery clears it.
    std::uint8_t answered = 0;
    bool operator==(const GoalQuestion&) const = default;
};

}  // namespace quorvel::coding::runtime
