// The `task-specifications` row: `/spec` lists the session's user messages and pins or unpins
// them as task specifications, kept verbatim through compaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "harness/commands.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::harness::task_specs {

inline constexpr std::size_t kMaxPinned = 8;
inline constexpr std::uint64_t kMaxBudgetBytes = 65'536;
inline constexpr std::uint64_t kMaxShownBytes = 1'048'576;
inline constexpr std::size_t kListItems = 32;

inline constexpr std::string_view kBusyText = "Stop the running turn before changing task specifications";
inline constexpr std::string_view kUsageText = "Usage: /spec [list [before]|show <seq>|pin <seq>|unpin <seq>]";

// The `/spec` command; its answers are JSON objects as text.
CommandHandle make_spec_command();
// The command's answer for `agent`, on the caller's task: a JSON object as text, or the refusal.
CommandResult run_command(const AgentRef& agent, std::string_view arguments);

std::shared_ptr<plexus::Plugin> task_specifications_row();

}  // namespace quorvel::harness::task_specs
