// Times in transcripts: RFC 3339 text of a turn's time stamp, and the time bounds that users and
// the model give (a date-time, or a day read in local time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::capabilities::session {

// UTC with offset +00:00 and the fraction only when there is one ("2024-05-01T08:00:00.250+00:00");
// empty when the instant lies outside the calendar's range.
std::string rfc3339_millis(std::int64_t unix_ms);
// An RFC 3339 date-time as Unix milliseconds (finer fractions dropped).
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);

// "%Y-%m-%d %H:%M" in local time; none when the instant cannot be shown as a four-digit-year date.
std::optional<std::string> local_minutes(std::int64_t unix_ms);

struct CivilDate {
    std::int32_t year = 0;
    std::uint32_t month = 0;
    std::uint32_t day = 0;
};
// The instants (Unix seconds) at which local time reads midnight starting `date`: one, two when
// local time is ambiguous then, none when that midnight does not exist.
std::vector<std::int64_t> local_day_start(CivilDate date);

// A date-time, else a "%Y-%m-%d" day from its local midnight (the earlier one when ambiguous, the
// day's UTC midnight when there is none), else no bound. Blanks around the text are ignored.
std::optional<std::int64_t> parse_time_bound(std::optional<std::string_view> text);

}  // namespace quorvel::capabilities::session
