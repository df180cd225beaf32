// `/review`: the person runs the code reviewer directly over the current changes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "harness/commands.hpp"
#include "kernel/tool.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness::review_command {

// The review tool's arguments for the command's argument text: {} for none, {"staged":true} for
// `staged`, else {"base": <text>}. A base starting with "-" is refused, so that it can never reach
// git as an option.
Result<std::string> review_arguments(std::string_view input);

// The command over `tool`; it runs in the root of the world of the agent it runs for, or in ".".
CommandHandle make(kernel::ToolHandle tool);

// Registers the command in the context's `commands` seam until the context's fiber ends.
Result<void> register_review(const plexus::Context& ctx, kernel::ToolHandle tool);

}  // namespace quorvel::harness::review_command
