// Rebuilding the model-visible and the display conversation from a session log.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "harness/session.hpp"
#include "kernel/message.hpp"

namespace quorvel::harness {

// `display` leaves out the notes addressed to the model and keeps reply metadata.
std::vector<kernel::Message> assemble_provider_messages(const std::vector<LogRecord>& events, bool display);

namespace message {

inline std::vector<kernel::Message> assemble_from_log(const std::vector<LogRecord>& events) {
    return assemble_provider_messages(events, /*display=*/false);
}
inline std::vector<kernel::Message> assemble_for_display(const std::vector<LogRecord>& events) {
    return assemble_provider_messages(events, /*display=*/true);
}

std::vector<std::uint64_t> undone_turns(const std::vector<LogRecord>& events);
std::vector<LogRecord> events_without_undone_turns(const std::vector<LogRecord>& events);
std::vector<kernel::Message> assemble_live_turns(const std::vector<LogRecord>& events);
std::vector<std::uint64_t> turn_start_ids(const std::vector<LogRecord>& events, const std::set<std::uint64_t>& turns);

struct PinnedSpec {
    std::uint64_t number = 0;  // from 1, in pin order
    std::string text;
    bool operator==(const PinnedSpec&) const = default;
};
// The pinned task specifications in pin order, or the first pin's failure as the error's message.
Result<std::vector<PinnedSpec>> verify_task_specs(const std::vector<LogRecord>& events);

std::string tool_result_digest(std::string_view tool, std::string_view result, bool success);

// A message's size in tokens, estimated from its bytes: a quarter of them, plus 1,600 per image
// and 4 for the message's framing.
std::uint32_t estimate_tokens(const kernel::Message& message);
std::uint64_t estimate_tokens(const std::vector<kernel::Message>& messages);

}  // namespace message

}  // namespace quorvel::harness
