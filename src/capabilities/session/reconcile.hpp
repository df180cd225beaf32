// A conversation as messages and as a session's event log: converting one into the other,
// comparing conversations, and the events that bring a log into line with a message list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "kernel/message.hpp"
#include "kernel/session/event.hpp"

namespace quorvel::capabilities::session {

using kernel::Message;
using kernel::session::EventRecord;
using kernel::session::SessionEvent;

// The history's messages as events numbered from 1 with `at` 0. The history's turn counter is
// the largest turn id its messages carry: when the prompts got smaller turns, a closing turn_end
// of that turn keeps the log's counter past it.
std::vector<EventRecord> events_from_messages(const kernel::SessionSnapshot& history);

// Equal in every field once non-synthetic system messages are left out and metadata cleared.
bool messages_equivalent(const std::vector<Message>& a, const std::vector<Message>& b);

// What to append so that `log` assembles to `target`: nothing when it already does, one rewind
// or one compaction when either reaches it, else a rewind of every turn and the converted target.
// A replacement that would leave the assembled conversation as it is gives nothing as well:
// conversion cannot carry every field, so appending it again and again would only grow the log.
std::vector<SessionEvent> reconcile_events(const std::vector<EventRecord>& log, const std::vector<Message>& target);

struct NativeEventsRead {
    std::vector<EventRecord> appended;  // numbered after the log, all at the given time
    std::vector<EventRecord> all;       // the log's records, then `appended`
    std::uint64_t log_len = 0;          // bytes of the log file when it was examined
};

// Reconciles a log already read (`log_len`: its file's bytes before it was read) with `target`.
NativeEventsRead plan_native_events(std::vector<EventRecord> log, std::uint64_t log_len,
                                    const std::vector<Message>& target, std::uint64_t at_ms);

// Reads `<id>.events` and reconciles it with `target`; writes nothing.
Result<NativeEventsRead> read_native_events(const std::filesystem::path& dir, std::string_view id,
                                            const std::vector<Message>& target, std::uint64_t at_ms);

// The leading non-synthetic system messages' texts joined by a blank line; absent when empty.
std::optional<std::string> system_prompt_text(const std::vector<Message>& messages);

}  // namespace quorvel::capabilities::session
