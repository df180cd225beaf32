// The log file under the home folder: rotation, the session-start line and installation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/clock.hpp"
#include "base/log_filter.hpp"

namespace quorvel::log {

// A log larger than this is moved aside at start-up; one of exactly this size stays.
inline constexpr std::uintmax_t kRotateAboveBytes = 5'242'880;

// <home>/logs/quorvel.log
std::filesystem::path log_file_path(const std::filesystem::path& home);

// Renames `log` to its name with ".old" appended when it is larger than kRotateAboveBytes,
// replacing an earlier rotated log. Failures are ignored. True when it moved the file.
bool rotate_if_large(const std::filesystem::path& log);

// "--- quorvel session start (unix=<seconds>) ---\n"; 0 seconds for a clock before 1970.
std::string session_start_line(Clock::WallTime now);

// Creates <home>/logs (0700), rotates, opens quorvel.log for appending (created 0600), writes the
// session-start line and installs the destination with `filter`. False when the process has to
// run without a log file (nothing is reported) or a destination was already installed.
bool init_file_logging(const std::filesystem::path& home, const Filter& filter,
                       const Clock& clock = system_clock());

}  // namespace quorvel::log
