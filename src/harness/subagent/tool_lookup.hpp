// Which of several tool names a delegated agent can actually call.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace quorvel::plexus {
class Toolbox;
}

namespace quorvel::harness::subagent {

// The first of `names` that `toolbox` holds and has not switched off; none without a toolbox.
std::optional<std::string> first_available_tool(std::span<const std::string> names, const plexus::Toolbox* toolbox);

}  // namespace quorvel::harness::subagent
