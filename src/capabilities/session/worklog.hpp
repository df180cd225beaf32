// Worklog time helpers: where a local calendar day begins, and a short activity duration.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "capabilities/session/transcript_time.hpp"

namespace quorvel::capabilities::session::worklog {

// The date at 00:00:00 as a local date-time (that reading always exists as a date-time).
std::chrono::local_seconds day_start(CivilDate date);
// Unix milliseconds of the date's local midnight: the earlier instant when local time repeats
// it, the date's midnight read as UTC when the clock skipped it.
std::int64_t day_start_ms(CivilDate date);
// "59m" below an hour, else "1h30m"; integer division throughout.
std::string format_duration(std::int64_t ms);

}  // namespace quorvel::capabilities::session::worklog
