// The `context-maintenance` row: before each model request, redundant recent tool results are sent
// shorter, each rewrite committed to the session log first so that a resumed conversation matches.
#pragma once

#include <memory>
#include <string_view>

#include "plexus/plugin.hpp"

namespace quorvel::coding::context_maintenance {

inline constexpr std::string_view kCancelledBeforeDispatch = "context rewrite cancelled before model dispatch";

std::shared_ptr<plexus::Plugin> context_maintenance_row();

}  // namespace quorvel::coding::context_maintenance
