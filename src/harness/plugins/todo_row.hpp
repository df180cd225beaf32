// The `tool-todo` row: the model's task list tools, the person's `/todo` command, and what the
// row tells the model about planning; and the `todo-reminder` row.
#pragma once

#include <memory>
#include <string_view>

#include "capabilities/tools/todo_tool.hpp"
#include "plexus/context.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::harness::todo_row {

inline constexpr std::string_view kSelfDescription =
    "PLAN — the person can edit the `todowrite` list themselves, between turns: `/todo add <task>` appends a pending "
    "item and `/todo clear` empties the list. Their edit reaches you the way yours would, as a `todowrite` call and its "
    "result. `/todo source` lists the plan’s linked original guidance; `/todo source <seq> [offset]` displays it in "
    "character pages without submitting it as a new instruction.";

extern const std::string_view kPlanningFragment;

inline constexpr std::string_view kNoSessionLog = "this agent has no session log";

// The calling agent's own log: the owner of the current realm (else of `fallback`'s).
std::shared_ptr<const capabilities::tools::TodoSourceAccess> session_sources(plexus::Context fallback);

std::shared_ptr<plexus::Plugin> tool_todo_row();

}  // namespace quorvel::harness::todo_row

namespace quorvel::harness::todo_reminder {

// Reminders come this many steps after the last todo call, unless the row's `after_steps` says otherwise.
inline constexpr std::uint32_t kDefaultAfterSteps = 3;

std::shared_ptr<plexus::Plugin> todo_reminder_row();

}  // namespace quorvel::harness::todo_reminder
