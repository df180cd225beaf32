// The catalogue rows whose code does not exist yet. Each is registered as a stand-in that mounts
// and fills nothing, so a tree naming it still resolves; the work that builds a row takes its id
// off this one list and gives the catalogue its constructor.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "plexus/plugin.hpp"

namespace quorvel::coding::on_harness {

inline constexpr std::array<std::string_view, 16> kRowsNotBuiltYet{
    // generic rows
    "codeintel", "code-graph", "llm-utility-selected", "mcp",
    "subagent-in-process", "team-in-process",
    "tool-result-cap",
    "llm-utility-openai-compat", "ui-oneshot", "ui-repl",
    "user-questions-terminal", "ui-quiet", "ui-jsonrpc", "ui-web",
    // host rows
    "mcp-host", "mcp-telemetry",
};

inline constexpr std::string_view kStandInDescription = "not built yet: this row mounts and fills nothing";

bool row_not_built_yet(std::string_view id);

// The stand-in registered under `id`: no requirement, no seam filled, a mount that succeeds.
// Null for an id that is not on the list.
std::shared_ptr<plexus::Plugin> standin_row(std::string_view id);

}  // namespace quorvel::coding::on_harness
