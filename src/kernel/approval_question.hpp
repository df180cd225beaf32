// The question put to a person before a tool call that may change something runs.
#pragma once

#include <optional>
#include <string>

#include "kernel/message.hpp"
#include "kernel/session/event.hpp"

namespace quorvel::kernel::approval {

// "Allow `tool` to run?" (naming the asking agent when there is one), with "allow once", "always
// allow" when `grantable`, "allow all <scope> this session" when the tool names a scope, and
// "deny". `grant_label` is what an "always" answer would record.
session::Question build_question(const std::string& tool, const ToolCall& call, bool grantable,
                                 const std::string& grant_label, const std::optional<std::string>& scope,
                                 std::optional<std::string> asker);

}  // namespace quorvel::kernel::approval
