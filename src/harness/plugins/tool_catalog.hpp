// The `tools` row: the live tool catalogue with its include and exclude patterns, the `toolbox`
// command that lists and switches tools for the session, and the "tool-catalog" self-description.
#pragma once

#include <memory>
#include <string_view>

#include "harness/commands.hpp"
#include "harness/toolbox.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::harness::tool_catalog {

// What `/toolbox <input>` answers over `toolbox`: a listing, a switch report, or a usage error.
CommandResult run_toolbox(Toolbox& toolbox, std::string_view input);

// The `toolbox` command; it acts on the catalogue its agent sees, else on `fallback`.
CommandHandle toolbox_command(std::weak_ptr<Toolbox> fallback);

std::shared_ptr<plexus::Plugin> tools_row();

}  // namespace quorvel::harness::tool_catalog
