// The marker that opens a compaction's summary message, and telling such a message apart: the
// session store, compaction and the reference readers all recognise summaries by it.
#pragma once

#include <string_view>

#include "kernel/message.hpp"

namespace quorvel::kernel::compaction {

inline constexpr std::string_view kAnchorMarker = "<!-- quorvel:anchor v1 -->";

// A system or user message with its synthetic flag set whose text begins with the marker.
inline bool is_anchored_summary(const Message& message) {
    return message.synthetic && (message.role == Role::System || message.role == Role::User) &&
           std::string_view(message.text).starts_with(kAnchorMarker);
}

}  // namespace quorvel::kernel::compaction
