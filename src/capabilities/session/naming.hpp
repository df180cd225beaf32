// Session naming and the metadata update of a finished turn: placeholder names, image markers,
// system reminders, the name derived from the first real user message, and the turn counters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/session/meta.hpp"
#include "capabilities/session/usage_stats.hpp"
#include "kernel/message.hpp"

namespace quorvel::capabilities::session {

inline constexpr std::size_t kDerivedNameChars = 40;

// A name the system made up: "session-<id>", "session-" and ten or more digits, "default", or
// one that begins with an image marker.
bool is_placeholder_name(std::string_view name, std::string_view id);
// The text after any leading "[Image #<digits>]" markers, leading blanks removed.
std::string_view strip_image_markers(std::string_view text);
// The whole text, blanks around it aside, is one <system-reminder> block.
bool is_system_reminder(std::string_view text);

// Names the session after the first line of its first real user message (at most 40
// characters) while the name is a placeholder and neither the user nor the model named it.
void derive_session_name(SessionMeta& meta, const std::vector<kernel::Message>& messages);

// The metadata update of a finished turn: the derived name, the time, the counters and the turn
// statistics (stale positions detached, the turn's figures appended).
void apply_turn_to_meta(SessionMeta& meta, const std::vector<kernel::Message>& messages, std::int64_t now_ms,
                        std::uint64_t message_count, TurnFigures turn);

}  // namespace quorvel::capabilities::session
