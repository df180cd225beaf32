// A native session's event log: creating the session, appending batches, reading the log back
// and rebuilding the conversation from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/meta.hpp"
#include "kernel/message.hpp"
#include "kernel/session/event.hpp"
#include "kernel/session/header.hpp"

namespace quorvel::capabilities::session {

using kernel::SessionSnapshot;
using kernel::session::EventRecord;
using kernel::session::SessionHeader;

inline constexpr std::uint64_t kEventLineLimit = 16777216;  // one line, its line feed included
inline constexpr std::uint64_t kEventLogLimit = 536870912;
inline constexpr std::uint32_t kEventLogVersion = 15;

// The line's bytes with its line feed; TooLarge ("session event") above the line limit.
Result<std::string> encode_event_line(const EventRecord& record);

// The files whose presence means a session by that id exists: metadata of either layout, the
// native log and the legacy snapshot.
inline constexpr std::string_view kSessionFileExtensions[] = {"index", "events", "meta", "snapshot"};
// Corrupt ("<path> already exists") when one of `<id>.<extension>` is there, whatever it is.
Result<void> refuse_existing_session_files(const std::filesystem::path& dir, std::string_view id,
                                           std::span<const std::string_view> extensions);

// Writes the header line and the `initial` records (their written kinds) as the whole `.events`
// file in one atomic write, then `.index`, under the metadata lock; so a session made with a copied
// history is never seen with part of it. Refuses ids that differ from the lease's, metadata not
// owned natively and existing files.
Result<void> create_event_session(const std::filesystem::path& dir, const SessionLease& lease,
                                  const SessionHeader& header, const SessionMeta& meta,
                                  std::span<const EventRecord> initial = {});

// Appends the batch's written kinds in one write under the log's own lock, first cutting a torn
// final line left by an interrupted append; then copies the batch's last user-set title into the
// metadata (failures of that step are logged and dropped).
Result<void> append_events(const std::filesystem::path& dir, const SessionLease& lease,
                           const std::vector<EventRecord>& records);

// Cuts `<id>.events` back to `length` bytes under the log's own lock (the open retried as an
// append's is); Corrupt ("session events") when the log is already shorter than that.
Result<void> cut_event_log(const std::filesystem::path& dir, const SessionLease& lease, std::uint64_t length);

// Where the next append's own bytes will begin in the log at `path`: its length, less a torn final
// line, which that append cuts off first. A log cut back to this length loses only what was
// appended after it.
Result<std::uint64_t> appendable_log_length(const std::filesystem::path& path);

struct EventLog {
    std::optional<SessionHeader> header;
    std::vector<EventRecord> records;
};

// Decodes a log's bytes; `path` names the file in errors. An unterminated final line that is
// not JSON (an append still in progress, or cut short by a crash) is left out and logged.
Result<EventLog> parse_event_log(std::string_view bytes, const std::filesystem::path& path, bool header_only);

// Reads at most the smaller of `limit` and 512 MiB; header-only stops at the first header.
Result<EventLog> read_event_log(const std::filesystem::path& dir, std::string_view id, std::uint64_t limit,
                                bool header_only);
Result<EventLog> read_events_default(const std::filesystem::path& dir, std::string_view id, bool header_only);
// Corrupt ("<id>: no header"): the error of a log without a header line.
Error missing_header(std::string_view id);
Result<SessionHeader> read_event_header(const std::filesystem::path& dir, std::string_view id);
Result<std::vector<EventRecord>> load_event_state(const std::filesystem::path& dir, std::string_view id);

// The display conversation of the records, its turn counter raised to the highest turn any
// record carries (undone turns included).
SessionSnapshot history_from_records(const std::vector<EventRecord>& records);

}  // namespace quorvel::capabilities::session
