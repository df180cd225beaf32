// The worklog's day: its date argument, the turns completed in it across every project's
// sessions, and the report text the model turns into a recap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/session/transcript_time.hpp"

namespace quorvel::coding::host_rows::worklog {

using capabilities::session::CivilDate;

inline constexpr std::size_t kMaxEntries = 800;
inline constexpr std::size_t kMaxTurns = 4000;
inline constexpr std::int64_t kUpdatedSlackMs = 600'000;

inline constexpr std::string_view kUsageZh = "用法:/worklog [日期](默认今天;支持 today / yesterday / 8/27 / 2026-08-27)";
inline constexpr std::string_view kUsageEn = "Usage: /worklog [date]  (today / yesterday / 8/27 / 2026-08-27)";

// The day an argument names, `today` being the local date now; none for anything else and for
// dates that do not exist.
std::optional<CivilDate> parse_day(std::string_view argument, CivilDate today);
// The local date at Unix milliseconds `unix_ms`.
CivilDate local_date(std::int64_t unix_ms);
// [start, end): the local midnights starting the day and the next one.
std::pair<std::int64_t, std::int64_t> day_window(CivilDate day);

struct WorklogTurn {
    std::string project;  // the session's working directory
    std::int64_t completed_at = 0;
    std::optional<std::int64_t> duration_ms;
    std::string prompt;
    std::vector<std::string> tools;  // distinct, in order of first use
    bool had_error = false;
    bool operator==(const WorklogTurn&) const = default;
};

// The turns completed in [start, end) across the sessions folder, by completion time. Sessions
// that cannot be read and lines that do not parse are skipped.
std::vector<WorklogTurn> gather_turns(const std::filesystem::path& sessions_dir, std::int64_t start, std::int64_t end);

// The text handed to the model: heading, instructions (or the no-work note) and the raw activity.
std::string report_text(const std::vector<WorklogTurn>& turns, CivilDate day, std::string_view product, bool chinese);

}  // namespace quorvel::coding::host_rows::worklog
