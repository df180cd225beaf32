// The two documents that exist only for the goal evaluator: the person's directions (whole real
// user messages and the mounted project instructions) and the native-log evidence (observed tool
// activity and a few receipts), each within fixed bounds whatever the history length.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kernel/message.hpp"

namespace quorvel::coding::runtime::controllers {

inline constexpr std::size_t kDirectionsMessages = 8;
inline constexpr std::size_t kDirectionsChars = 8192;
inline constexpr std::size_t kProjectContextBytes = 32768;
inline constexpr std::size_t kActivityLineBytes = 4096;
inline constexpr std::size_t kEvidenceBytes = 24575;
inline constexpr std::uint64_t kMaxEvaluationSecs = 3600;

// Role User, not synthetic, no internal origin: something the person typed.
bool is_real_user_message(const kernel::Message& message);

// The index of the latest real user message; 0 when there is none.
std::size_t active_segment_start(std::span<const kernel::Message> messages);

// The user-directions JSON document. `project_instructions` is the mounted "project-instructions"
// prompt fragment, if any.
std::string user_directions_document(std::span<const kernel::Message> messages,
                                     std::optional<std::string_view> project_instructions);

// The first line of the native-log evidence: what tools ran in the active segment.
std::string activity_line(std::span<const kernel::Message> messages);

// The activity line and the kept receipt lines joined by "\n"; empty when no receipt is kept.
std::string native_log_evidence(std::span<const kernel::Message> messages);

// The configured evaluator timeout: 0 read as 1 second, at most an hour.
std::chrono::seconds evaluation_timeout(std::uint64_t evaluator_timeout_secs);

}  // namespace quorvel::coding::runtime::controllers
