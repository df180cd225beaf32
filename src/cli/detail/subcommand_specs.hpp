// The definitions of the subcommands that take more than a few lines: review and the groups.
#pragma once

#include "cli/spec.hpp"

namespace quorvel::cli::detail {

CommandSpec review_subcommand();
CommandSpec mcp_group();
CommandSpec lsp_group();
CommandSpec telemetry_group();
CommandSpec plugin_group();
CommandSpec hooks_group();
CommandSpec schedule_group();

}  // namespace quorvel::cli::detail
