// What the store accepts of a scheduled task: the identifier rule, "HH:MM" times and validation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "schedule/task.hpp"

namespace quorvel::schedule {

// 1..128 bytes of ASCII letters, digits, ".", "_", "-"; no ".."; the part before the first "."
// is no device name (CON, PRN, AUX, NUL, COM1..9, LPT1..9, any case). Task ids name files.
bool valid_id(std::string_view id);

// Hour and minute of "H:M" (each an unsigned decimal with an optional "+"), or the error text.
std::variant<std::pair<std::uint32_t, std::uint32_t>, std::string> parse_hhmm(std::string_view text);

// The first rule the task breaks, as its message; nothing when it is acceptable.
std::optional<std::string> validate_task(const ScheduleTask& task);

}  // namespace quorvel::schedule
