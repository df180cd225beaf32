// GoalQuestion: a question to the person that a goal still waits on, as the runtime lists it.
#pragma once

#include <cstdint>

#include "config/json_value.hpp"

namespace quorvel::coding::runtime {

struct GoalQuestion {
    // Shown and typed as a decimal number.
    std::uint64_t id = 0;
    // The stored arguments of the `request_user_input` call that asked it.
    config::OrderedJsonValue arguments;
    bool operator==(const GoalQuestion&) const = default;
};

}  // namespace quorvel::coding::runtime
