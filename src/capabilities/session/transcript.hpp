// Transcript lines: the finished turns of a session's events as flat records, the start and end
// times of every turn from either layout, and telling an event log from a legacy transcript.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "capabilities/session/turn_record.hpp"
#include "kernel/session/event.hpp"

namespace quorvel::capabilities::session {

inline constexpr std::uint64_t kTranscriptLimit = 536870912;
inline constexpr std::uint64_t kTranscriptLineLimit = 16777216;
inline constexpr std::uint64_t kTranscriptLinesLimit = 1000000;

// One record per finished turn with an answer or a tool call, in the order the turns ended;
// unfinished turns are dropped. Never fails.
std::vector<TurnRecord> transcript_lines(std::string_view session_id,
                                         const std::vector<kernel::session::EventRecord>& records);

struct TurnTimes {
    std::optional<std::int64_t> start;
    std::int64_t end = 0;
    bool operator==(const TurnTimes&) const = default;
};

// From the event log (native layout) or the legacy `<id>.jsonl` transcript, read line by line
// within its limits; no legacy transcript gives an empty map.
Result<std::map<std::uint64_t, TurnTimes>> turn_timestamps(const std::filesystem::path& dir, std::string_view id);

// True when the file's first line is an event-log line (a header, or an event with its seq)
// rather than a legacy transcript record. Never fails.
bool looks_like_event_log(const std::filesystem::path& path);

}  // namespace quorvel::capabilities::session
