// The coding layer's tool-call gates and the row that makes every call state its reason.
#pragma once

#include <memory>
#include <string_view>

#include "plexus/plugin.hpp"

namespace quorvel::coding::gates {

inline constexpr std::string_view kDestructiveRefusal = "a destructive command was not approved";
inline constexpr std::string_view kCredentialRefusal =
    "credentials must not be extracted or passed through shell arguments. Do not retry with scripts, temporary "
    "files, environment expansion, or by reading auth files; use a credential-aware typed tool, or ask the user to "
    "perform the authenticated step";
inline constexpr std::string_view kPowerShellRefusal =
    "PowerShell is unavailable under shell_guard_policy=strict because credential analysis currently supports Bash "
    "only. Use dedicated file tools or Bash; do not retry through another PowerShell spelling.";

// `tool-bash-workspace`: a shell command destroying or overwriting files outside the workspace is asked about.
std::shared_ptr<plexus::Plugin> bash_workspace_row();
// `tool-write-approval`: the file-writing tools, asked about outside the workspace and for sensitive targets.
std::shared_ptr<plexus::Plugin> write_approval_row();
// `tool-credential-shell`: shell commands that would expose credentials: asked, refused or let through.
std::shared_ptr<plexus::Plugin> credential_shell_row();
// `tool-intent`: an `intent` property in every tool schema, stripped from calls before they run.
std::shared_ptr<plexus::Plugin> tool_intent_row();

}  // namespace quorvel::coding::gates
