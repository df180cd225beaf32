// Scheduled-task rules: identifiers, times and the checks made before a task is stored.
#include "schedule/task_rules.hpp"

#include <algorithm>
#include <limits>

#include "base/utf8.hpp"
#include "config/env_text.hpp"

namespace quorvel::schedule {
namespace {

// Decides whether a scheduled task may be stored, reporting a broken time or task rule as a
// message. A time text goes from validate_task to parse_hhmm, which splits it at the colon and
// gives each half to parse_u32; each step hands back either the value or the error text, and the
// text is passed up unchanged. The identifier is not among validate_task's checks: valid_id covers
// it separately. No state is shared, so the functions can be called in any order.
std::variant<std::uint32_t, std::string> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::string("cannot parse integer from empty string");
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::string("invalid digit found in string");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit so the 64-bit sum cannot wrap however long the text is:
        // "4294967295" passes, "4294967296" stops at its last digit.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::string("number too large to fit in target type");
    }
    return static_cast<std::uint32_t>(value);
}

bool absolute_path(std::string_view p) { return !p.empty() && p.front() == '/'; }

}  // namespace

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 128 || id.find("..") != std::string_view::npos) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    // Only the part before the first dot counts, since Windows reserves device names even with an
    // extension: "nul.tar" is refused, "console" is not. Without a dot, substr takes the whole id.
    std::string stem(id.substr(0, id.find('.')));
    std::transform(stem.begin(), stem.end(), stem.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
    // The length test comes first so that stem[3] exists; "COM0" and "COM10" pass.
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9')
        return false;
    return true;
}

std::variant<std::pair<std::uint32_t, std::uint32_t>, std::string> parse_hhmm(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::string("expected HH:MM");
    auto hour = parse_u32(text.substr(0, colon));
    if (auto* e = std::get_if<std::string>(&hour)) return *e;
    // Everything after the first colon is the minute, so "12:30:15" fails on the second colon as
    // an invalid digit, while "9:5" gives {9, 5}.
    auto minute = parse_u32(text.substr(colon + 1));
    if (auto* e = std::get_if<std::string>(&minute)) return *e;
    std::uint32_t h = std::get<std::uint32_t>(hour), m = std::get<std::uint32_t>(minute);
    if (h > 23 || m > 59) return std::string("time must be between 00:00 and 23:59");
    return std::pair{h, m};
}

std::optional<std::string> validate_task(const ScheduleTask& task) {
    // Trimming serves only to refuse a blank title; the limit of 120 applies to the untrimmed
    // text, outer spaces included. The prompt below is limited in bytes instead.
    if (config::trim_unicode(task.title).empty() || utf8::scalar_count(task.title) > 120)
        return "title must contain 1\u2013120 characters";
    if (config::trim_unicode(task.prompt).empty() || task.prompt.size() > 65536) return "instruction must contain 1\u201365536 bytes";
    if (!absolute_path(task.cwd)) return "working directory must be absolute";
    const std::string& mode = task.permission_mode;
    if (mode != "plan" && mode != "accept_edits" && mode != "auto") return "invalid permission mode";
    const std::string& notify = task.notify;
    if (notify != "off" && notify != "important" && notify != "all") return "invalid notification level";
    // A follow-up must have a manual schedule, so it returns here without reaching the time
    // checks.
    if (const auto& f = task.follow_up) {
        bool ok = std::holds_alternative<Manual>(task.schedule) && mode != "auto" && !f->source_session.empty() &&
                  !config::trim_unicode(f->model).empty() && (!f->context || f->context->size() <= 65536);
        if (!ok) return "invalid one-shot follow-up execution options";
        return std::nullopt;
    }
    auto time_error = [](const std::string& time) -> std::optional<std::string> {
        auto parsed = parse_hhmm(time);
        if (auto* e = std::get_if<std::string>(&parsed)) return *e;
        return std::nullopt;
    };
    if (auto* d = std::get_if<Daily>(&task.schedule)) return time_error(d->time);
    if (auto* w = std::get_if<Weekly>(&task.schedule)) {
        // The time is checked before the weekday, so a task with both wrong reports the time.
        if (auto e = time_error(w->time)) return e;
        if (w->weekday < 1 || w->weekday > 7) return "weekday must be 1\u20137";
    }
    if (auto* n = std::get_if<Interval>(&task.schedule); n && n->every_minutes == 0)
        return "interval must be at least one minute";
    // Cron is a known schedule kind but is refused here; manual and hourly schedules have nothing
    // left to check and fall through to acceptance.
    if (std::holds_alternative<Cron>(task.schedule))
        return "cron is not supported by the OS adapters; choose daily, weekly, hourly or an interval";
    return std::nullopt;
}

}  // namespace quorvel::schedule
