// The `team` tool's arguments as the model sends them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvel::harness::team {

// What each action does with the fields, and which of them it needs, is the tool's business.
struct TeamArgs {
    std::string action;
    std::optional<std::string> name;
    std::optional<std::string> role;
    std::optional<std::string> task;
    std::optional<std::string> text;
    std::optional<std::string> model;  // a selection id of the model catalogue
    std::optional<std::string> effort;
    std::optional<std::vector<std::string>> scope;
};

// One JSON document (an object by key, or an array by position in the field order above); the
// error carries the reader's message ("missing field `action`" and the like).
Result<TeamArgs> parse_args(std::string_view text);

}  // namespace quorvel::harness::team
