// The session's permission mode: its names and the three shared switches that hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::coding::parts {
struct RuntimeParts;
}  // namespace quorvel::coding::parts

namespace quorvel::coding::runtime {

enum class SessionMode : std::uint8_t { build = 0, accept_edits = 1, auto_ = 2, plan = 3 };

// "build", "accept-edits", "auto", "plan".
std::string_view mode_name(SessionMode mode);
// The mode a command byte names; none past 3.
std::optional<SessionMode> session_mode_from_byte(std::uint8_t byte);

// plan when its switch is on, else auto, else accept-edits, else build.
SessionMode current_mode(const parts::RuntimeParts& parts);
// Turns on exactly the switch of `mode` (none for build), so the permission rows see it at once.
void set_mode_flags(const parts::RuntimeParts& parts, SessionMode mode);

}  // namespace quorvel::coding::runtime
