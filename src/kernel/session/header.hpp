// The header of a session's event log (who the session is, where it came from, and for team
// members what they were delegated) and the framing of the log's lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "kernel/session/event.hpp"

namespace quorvel::kernel::session {

inline constexpr std::uint32_t kHeaderVersion = 15;

struct MemberHeader {
    std::string name;
    std::string role;
    std::string task;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> worktree;
    std::optional<std::string> branch;
    std::vector<std::string> scope;  // globs relative to the workspace
    bool operator==(const MemberHeader&) const = default;
};

struct SessionHeader {
    std::uint32_t version = kHeaderVersion;
    std::string id;
    std::uint64_t created_at = 0;  // Unix milliseconds
    std::optional<std::string> cwd;
    std::optional<std::string> parent;
    std::uint64_t inherited = 0;  // leading events carried over from `parent`
    std::optional<std::string> context;
    std::optional<MemberHeader> member;
    bool operator==(const SessionHeader&) const = default;
};

// Keys in field order; absent optionals and an empty scope are left out, `inherited` never is.
nlohmann::ordered_json to_json(const MemberHeader& member);
nlohmann::ordered_json to_json(const SessionHeader& header);
// Unknown keys are ignored and null counts as absent.
Result<MemberHeader> member_header_from_json(const nlohmann::ordered_json& value);
Result<SessionHeader> session_header_from_json(const nlohmann::ordered_json& value);

// The header line every event log starts with, for the store and the harness alike:
// {"header":{...}} compact, then a line feed.
std::string encode_header_line(const SessionHeader& header);
// An event line: {"seq":..,"at":..,"event":{..}} compact, then a line feed.
std::string format_event_line(const EventRecord& record);

// One line of an event log as read: a header line (its other keys unused) or an event line.
struct LogLine {
    std::optional<SessionHeader> header;
    std::optional<std::uint64_t> seq;
    std::uint64_t at = 0;
    // The event's JSON inside the decoded value; null when absent or JSON null.
    const nlohmann::ordered_json* event = nullptr;
};
// Unknown keys are ignored and null counts as absent; the event itself is converted by the caller,
// which tells a newer event kind from a damaged one.
Result<LogLine> decode_log_line(const nlohmann::ordered_json& value);

}  // namespace quorvel::kernel::session
