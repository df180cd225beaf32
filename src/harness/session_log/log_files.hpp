// Reading and writing one session's JSON Lines log: the header line written once, event lines
// appended whole, and the readers of both.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "harness/session.hpp"
#include "harness/session_log/log_paths.hpp"
#include "kernel/session/header.hpp"

namespace quorvel::harness::session_log {

using kernel::session::SessionHeader;

// The newest header format this build reads.
inline constexpr std::uint32_t kNewestReadableVersion = kernel::session::kHeaderVersion;

// The header of a log's text: its first non-blank line parsed; none when that line has no
// `header` key or there is no such line. `path` names the file in the errors.
Result<std::optional<SessionHeader>> read_header(std::string_view path, std::string_view text);

// Every event line of a log's text, in file order; blank lines and header lines are skipped, and
// an error names the 1-based physical line.
Result<std::vector<LogRecord>> parse_entries(std::string_view path, std::string_view text);

// Writes a new file at the session path holding the header line alone, unless the session has a
// file in either layout. The file is made exclusively (0600, folders 0700), so a log that appears
// meanwhile is never truncated.
Result<void> ensure_header(const LogSettings& settings, const SessionHeader& header);

// Appends the event lines of `records` (the live-only kinds left out) to the session file in one
// write. A session whose log exists only in the flat layout is moved to the session path first,
// so its earlier entries stay with the new ones. A failed write is cut back off the file, which
// therefore only ever grows by whole calls.
Result<void> write_events(const LogSettings& settings, std::string_view id, const std::vector<LogRecord>& records);

}  // namespace quorvel::harness::session_log
