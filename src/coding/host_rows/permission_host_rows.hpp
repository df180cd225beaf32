// The host rows that bind the runtime's permission state into a tree: `grants-host`,
// `modes-host` and `plan-mode-live`.
#pragma once

#include <memory>
#include <string_view>

#include "coding/host_rows/permission_state.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::host_rows {

inline constexpr std::string_view kPlanModeReminder =
    "PLAN MODE is active. Do NOT create, edit, or delete files, and do NOT write out the implementation — not even "
    "as code blocks in your reply. Investigate with read-only tools, then present a concise implementation plan and "
    "STOP, waiting for the user to review and switch to build mode. Writing the full solution now defeats the "
    "purpose of plan mode.";

std::string plan_mode_blocked_text(std::string_view tool);
std::string plan_mode_not_approved_text(std::string_view tool);

// Each row keeps the binding it was built with; a rebuilt tree given the same binding sees the same
// switches and grants.
std::shared_ptr<plexus::Plugin> grants_host_row(std::shared_ptr<PermissionBinding> binding);
std::shared_ptr<plexus::Plugin> modes_host_row(std::shared_ptr<PermissionBinding> binding);
std::shared_ptr<plexus::Plugin> plan_mode_live_row(std::shared_ptr<PermissionBinding> binding);

}  // namespace quorvel::coding::host_rows
