// The `tools` row: the live tool catalogue with its include and exclude patterns, the `toolbox`
// command that lists and switches tools for the session, and the "tool-catalog" self-description.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "harness/commands.hpp"
#include "harness/toolbox.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::capabilities::shell::permission_rules {
class PermissionRules;
}

namespace quorvel::harness::tool_catalog {

// What `/toolbox <input>` answers over `toolbox`: a listing, a switch report, or a usage error.
CommandResult run_toolbox(Toolbox& toolbox, std::string_view input);

// The `toolbox` command; it acts on the catalogue its agent sees, else on `fallback`.
CommandHandle toolbox_command(std::weak_ptr<Toolbox> fallback);

// The `tools` row's catalogue build: a `Toolbox` from the row's `include` and `exclude`, with every
// tool that a bare deny rule of `rules` names kept out (none: nothing is kept out), filled into
// `tools` with the `toolbox` command and the "tool-catalog" description beside it.
Result<void> build_catalog(const plexus::Context& ctx, const plexus::RowConfig& config,
                           std::shared_ptr<const capabilities::shell::permission_rules::PermissionRules> rules);

std::shared_ptr<plexus::Plugin> tools_row();

}  // namespace quorvel::harness::tool_catalog
