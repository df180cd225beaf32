// `execution-policy`: what the person forbade for this turn ("do not run any command", "skip
// tests", "不要编译") is refused on every round's tool batch, before any approval gate sees it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kernel/message.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::policy_rows {

inline constexpr std::string_view kRestrictionRefusal =
    "Blocked by the current user's execution restriction for this turn.";

// The restriction the person's latest message states: the newest user message that the system
// did not inject and that is not blank decides; 0 when there is none.
std::uint8_t latest_restriction(const std::vector<kernel::Message>& messages);

std::shared_ptr<plexus::Plugin> execution_policy_row();

}  // namespace quorvel::coding::policy_rows
