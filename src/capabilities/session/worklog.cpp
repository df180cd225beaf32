// Worklog day boundaries and durations.
#include "capabilities/session/worklog.hpp"

namespace quorvel::capabilities::session::worklog {

// Turns a calendar date into the start of its day, as a zone-free local date-time or as Unix
// milliseconds, and shortens millisecond spans to text.
std::chrono::local_seconds day_start(CivilDate date) {
    const std::chrono::year_month_day ymd{std::chrono::year{date.year}, std::chrono::month{date.month},
                                          std::chrono::day{date.day}};
    return std::chrono::local_seconds{std::chrono::local_days{ymd}.time_since_epoch()};
}

std::int64_t day_start_ms(CivilDate date) {
    const std::vector<std::int64_t> starts = local_day_start(date);
    // An empty list means local midnight did not exist that day, so control falls to the UTC
    // reading.
    if (!starts.empty()) return starts.front() * 1000;
    const std::chrono::sys_days utc{std::chrono::year_month_day{std::chrono::year{date.year},
                                                                std::chrono::month{date.month}, std::chrono::day{date.day}}};
    return static_cast<std::int64_t>(utc.time_since_epoch().count()) * 86'400'000;
}

std::string format_duration(std::int64_t ms) {
    constexpr std::int64_t kHourMs = 3'600'000;
    if (ms < kHourMs) return std::to_string(ms / 60'000) + "m";
    // 5,400,000 ms is 1 whole hour, then 5400 % 3600 / 60 = 30, giving "1h30m".
    return std::to_string(ms / kHourMs) + "h" + std::to_string(ms / 1000 % 3600 / 60) + "m";
}

}  // namespace quorvel::capabilities::session::worklog
