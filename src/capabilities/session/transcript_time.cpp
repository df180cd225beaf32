// RFC 3339 texts and local-day bounds.
#include "capabilities/session/transcript_time.hpp"

#include <algorithm>
#include <ctime>

#include "base/text.hpp"

namespace quorvel::capabilities::session {

namespace detail_transcript_time {

// Converts between Unix times, RFC 3339 text and calendar days. UTC work is plain integer
// arithmetic built on days_from_civil and civil_from_days, while local time goes through
// localtime_r and so follows the process's time zone. The parsers move one shared position through
// the text and answer with no value on the first mismatch. parse_time_bound ties them together: it
// tries a full date-time, then a bare day whose local midnight local_day_start looks up. Instants
// are in milliseconds except in local_day_start, which works in seconds.
constexpr std::int64_t kMsPerDay = 86400000;
constexpr std::int32_t kMinYear = -262144;
constexpr std::int32_t kMaxYear = 262143;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // Counts January and February as the end of the previous year, which puts the leap day last
    // and keeps the month formula free of leap years.
    y -= m <= 2;
    // Rounds down to the 400-year cycle for negative years too: year -1 belongs to cycle -1, where
    // plain division would give 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Months count from March as 0, so March starts at day 0 and April at (153 + 2) / 5 = 31. For
    // 1970-01-01 the year is 1969 and the month 10, giving day 306 of its year, 719468 days in
    // all, and so a result of 0.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Undoes days_from_civil with the same March-based years and 146097-day cycles.
CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. Day 1460 is the leap day ending year 3; 1460
    // / 365 would give 4, but (1460 - 1) / 365 gives 3.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // Month numbers 10 and 11 are January and February, for which the return below adds back the
    // year that the shift took off.
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    return CivilDate{static_cast<std::int32_t>(yoe + era * 400 + (m <= 2)), static_cast<std::uint32_t>(m),
                     static_cast<std::uint32_t>(d)};
}

bool valid_date(std::int64_t y, std::int64_t m, std::int64_t d) {
    // The month has to be checked before it indexes the table below.
    if (m < 1 || m > 12 || d < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Century years are leap only when divisible by 400, so 2000 has a February 29 and 1900 does
    // not.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[m - 1] + (m == 2 && leap);
}

// Holds for 0 to 99; a larger or negative value would yield characters that are not digits.
std::string two(std::int64_t n) { return std::string(1, char('0' + n / 10)) + char('0' + n % 10); }

// Reads exactly `count` digits at `pos`.
std::optional<std::int64_t> digits(std::string_view text, std::size_t& pos, std::size_t count) {
    if (pos + count > text.size()) return std::nullopt;
    std::int64_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    // The position moves once all digits have been read, so a failed read leaves it where it was.
    pos += count;
    return n;
}

// Accepts one character out of the given set and steps past it; at the end of the text or on
// another character the position stays.
bool expect(std::string_view text, std::size_t& pos, std::string_view chars) {
    if (pos >= text.size() || chars.find(text[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
}

}  // namespace detail_transcript_time

std::string rfc3339_millis(std::int64_t unix_ms) {
    using namespace detail_transcript_time;
    // Rounds down so that the time within the day is never negative: -1 ms is day -1 at 86399999
    // ms. Adding 1 before negating keeps the smallest 64-bit value from overflowing.
    const std::int64_t day = unix_ms >= 0 ? unix_ms / kMsPerDay : -((-(unix_ms + 1)) / kMsPerDay) - 1;
    const std::int64_t in_day = unix_ms - day * kMsPerDay;
    if (day > days_from_civil(kMaxYear, 12, 31) || day < days_from_civil(kMinYear, 1, 1)) return {};
    const CivilDate date = civil_from_days(day);
    // Pads to four digits before any sign is added: year -5 becomes -0005, 800 becomes 0800 and
    // 12345 becomes +12345.
    std::string year = std::to_string(date.year < 0 ? -std::int64_t(date.year) : date.year);
    if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
    if (date.year < 0 || date.year > 9999) year.insert(0, 1, date.year < 0 ? '-' : '+');
    const std::int64_t secs = in_day / 1000;
    std::string out = year + "-" + two(date.month) + "-" + two(date.day) + "T" + two(secs / 3600) + ":" +
                      two(secs / 60 % 60) + ":" + two(secs % 60);
    // The fraction has three digits when present, so 50 ms is written as .050 and not .50.
    if (const std::int64_t ms = in_day % 1000; ms != 0) {
        out += '.';
        out += char('0' + ms / 100);
        out += two(ms % 100);
    }
    return out + "+00:00";
}

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text) {
    using namespace detail_transcript_time;
    std::size_t pos = 0;
    const auto y = digits(text, pos, 4);
    if (!y || !expect(text, pos, "-")) return std::nullopt;
    const auto mo = digits(text, pos, 2);
    if (!mo || !expect(text, pos, "-")) return std::nullopt;
    const auto d = digits(text, pos, 2);
    if (!d || !expect(text, pos, "Tt ")) return std::nullopt;
    const auto h = digits(text, pos, 2);
    if (!h || !expect(text, pos, ":")) return std::nullopt;
    const auto mi = digits(text, pos, 2);
    if (!mi || !expect(text, pos, ":")) return std::nullopt;
    const auto s = digits(text, pos, 2);
    // Second 60 is allowed for leap seconds and rolls over in the sum below: 23:59:60 gives the
    // same instant as midnight of the next day.
    if (!s || !valid_date(*y, *mo, *d) || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    std::int64_t ms = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        // Digits past the third are stepped over without being used, so .123456 gives 123. Shorter
        // fractions are scaled up afterwards: .5 becomes 500.
        for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++count)
            if (count < 3) ms = ms * 10 + (text[pos] - '0');
        if (count == 0) return std::nullopt;
        for (; count < 3; ++count) ms *= 10;
    }
    std::int64_t offset_min = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else {
        // An offset is required, so a date-time without one is no instant.
        if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
        const bool negative = text[pos++] == '-';
        const auto oh = digits(text, pos, 2);
        if (!oh || !expect(text, pos, ":")) return std::nullopt;
        const auto om = digits(text, pos, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offset_min = (negative ? -1 : 1) * (*oh * 60 + *om);
    }
    // Text left over after the offset rejects the whole value.
    if (pos != text.size()) return std::nullopt;
    // The offset is how far local time runs ahead of UTC and is therefore subtracted: 10:00+02:00
    // is 08:00 UTC.
    const std::int64_t secs = days_from_civil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *s - offset_min * 60;
    return secs * 1000 + ms;
}

std::vector<std::int64_t> local_day_start(CivilDate date) {
    using namespace detail_transcript_time;
    const std::int64_t utc_midnight = days_from_civil(date.year, date.month, date.day) * 86400;
    // Midnight local is midnight UTC shifted by one of the offsets in force around that day.
    std::vector<std::int64_t> offsets;
    // Probing two days to either side finds the offsets before and after a clock change near this
    // midnight.
    for (std::int64_t probe : {utc_midnight - 2 * 86400, utc_midnight - 86400, utc_midnight, utc_midnight + 86400,
                               utc_midnight + 2 * 86400}) {
        const std::time_t t = static_cast<std::time_t>(probe);
        std::tm local{};
        if (::localtime_r(&t, &local)) offsets.push_back(local.tm_gmtoff);
    }
    std::vector<std::int64_t> starts;
    for (std::int64_t offset : offsets) {
        const std::int64_t candidate = utc_midnight - offset;
        const std::time_t t = static_cast<std::time_t>(candidate);
        std::tm local{};
        if (!::localtime_r(&t, &local)) continue;
        // A candidate counts only if it reads back as 00:00:00 on the requested date. Where the
        // clock skips midnight, each candidate reads as some other time and is dropped.
        if (local.tm_year + 1900 == date.year && std::uint32_t(local.tm_mon + 1) == date.month &&
            std::uint32_t(local.tm_mday) == date.day && local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0)
            starts.push_back(candidate);
    }
    // The probes often share one offset and so repeat a candidate. Sorting brings equal ones
    // together for removal and puts the earliest first, which parse_time_bound relies on.
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    return starts;
}

std::optional<std::int64_t> parse_time_bound(std::optional<std::string_view> text) {
    using namespace detail_transcript_time;
    if (!text) return std::nullopt;
    const std::string_view trimmed = text::trim(*text);
    if (auto instant = parse_rfc3339_millis(trimmed)) return instant;
    // "%Y-%m-%d": the year as digits, month and day with one or two digits.
    std::size_t first = trimmed.find('-', 1);
    std::size_t second = first == std::string_view::npos ? first : trimmed.find('-', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    // The length limit bounds the value as well: six digits reach at most 999999, which fits the
    // 32-bit year. An empty part is refused.
    auto number = [](std::string_view part, std::size_t max_len) -> std::optional<std::int64_t> {
        if (part.empty() || part.size() > max_len) return std::nullopt;
        std::int64_t n = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        return n;
    };
    const auto y = number(trimmed.substr(0, first), 6);
    const auto m = number(trimmed.substr(first + 1, second - first - 1), 2);
    // Takes everything after the second dash, so 2024-05-01-02 fails because its day part is too
    // long.
    const auto d = number(trimmed.substr(second + 1), 2);
    if (!y || !m || !d || !valid_date(*y, *m, *d)) return std::nullopt;
    const CivilDate date{static_cast<std::int32_t>(*y), static_cast<std::uint32_t>(*m), static_cast<std::uint32_t>(*d)};
    const std::vector<std::int64_t> starts = local_day_start(date);
    const std::int64_t secs = starts.empty() ? days_from_civil(*y, *m, *d) * 86400 : starts.front();
    return secs * 1000;
}

std::optional<std::string> local_minutes(std::int64_t unix_ms) {
    // Rounds down to whole seconds, so -1 ms falls in second -1, one minute before the epoch,
    // rather than in second 0.
    const std::time_t t = static_cast<std::time_t>(unix_ms / 1000 - (unix_ms % 1000 < 0 ? 1 : 0));
    std::tm local{};
    // Years outside four digits are no date a reader would recognise.
    if (!::localtime_r(&t, &local) || local.tm_year < -1900 || local.tm_year > 9999 - 1900) return std::nullopt;
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &local);
    // strftime returns 0 when the text does not fit, and the buffer's contents are then
    // unspecified.
    if (n == 0) return std::nullopt;
    return std::string(buffer, n);
}

}  // namespace quorvel::capabilities::session
