// Worklog day starts under real time zones (a skipped and a doubled midnight), durations, and the
// date reminder's line and message.
#include "capabilities/session/worklog.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include <gtest/gtest.h>

#include "capabilities/session/status_reminder.hpp"
#include "support/run_awaitable.hpp"

namespace quorvel::capabilities::session {
namespace worklog_tests {

// Runs `check` in a child process with TZ set (the parent's zone is left alone); true when every
// expectation held there.
bool in_time_zone(const char* zone, const std::function<bool()>& check) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::int64_t utc_ms(int y, unsigned m, unsigned d, int hour = 0) {
    const std::chrono::sys_days day{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
    return (static_cast<std::int64_t>(day.time_since_epoch().count()) * 24 + hour) * 3'600'000;
}

TEST(Worklog, DayStartInLocalTime) {
    struct Case {
        const char* zone;
        CivilDate date;
        std::int64_t expected_ms;
        const char* why;
    };
    const Case cases[] = {
        {"UTC", {2026, 12, 15}, utc_ms(2026, 12, 15), "plain day"},
        {"Asia/Tokyo", {2026, 12, 15}, utc_ms(2026, 12, 14, 15), "ahead of UTC"},
        // Brazil moved its clocks from 00:00 to 01:00 that day: midnight never happened locally.
        {"America/Sao_Paulo", {2018, 11, 4}, utc_ms(2018, 11, 4), "skipped midnight: the date's midnight in UTC"},
        {"America/Sao_Paulo", {2018, 11, 5}, utc_ms(2018, 11, 5, 2), "the day after, at -02:00"},
        // Havana went back from 01:00 to 00:00 that day, so its midnight came twice (04:00 and
        // 05:00 UTC, found with zdump -v).
        {"America/Havana", {2018, 11, 4}, utc_ms(2018, 11, 4, 4), "doubled midnight: the earlier instant"},
        {"America/Havana", {2018, 3, 11}, utc_ms(2018, 3, 11), "Havana's skipped midnight"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + ": " + c.why);
        EXPECT_TRUE(in_time_zone(c.zone, [&] { return worklog::day_start_ms(c.date) == c.expected_ms; }));
    }
}

TEST(Worklog, DoubledMidnightIsSeenByTheZoneDatabase) {
    // The doubled midnight above relies on Havana's 2018 change; zdump shows 00:00 reached twice.
    FILE* pipe = ::popen("zdump -v -c 2018,2019 America/Havana 2>/dev/null | grep -c 'Nov  4 00:00:00 2018 CST'", "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[16] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    if (n == 0) GTEST_SKIP() << "zdump not available";
    EXPECT_EQ(std::string(buffer, n), "1\n");
}

TEST(Worklog, DayStartIsTheDateAtMidnight) {
    const auto start = worklog::day_start(CivilDate{2018, 11, 4});
    const std::chrono::local_days day{std::chrono::year{2018} / 11 / 4};
    EXPECT_EQ(start, std::chrono::local_seconds{day.time_since_epoch()});
}

TEST(Worklog, DurationTexts) {
    struct Case {
        std::int64_t ms;
        const char* text;
    };
    for (const Case& c : {Case{0, "0m"}, Case{59 * 60'000 + 59'000, "59m"}, Case{3'600'000, "1h0m"},
                          Case{90 * 60'000, "1h30m"}, Case{3'600'000 + 59'999, "1h0m"},
                          Case{25 * 3'600'000LL + 61'000, "25h1m"}}) {
        EXPECT_EQ(worklog::format_duration(c.ms), c.text) << c.ms;
    }
}

TEST(StatusReminder, LineAndMessageForTheLocalDate) {
    // 2026-12-15 23:30 UTC is Tuesday in London and already Wednesday in Tokyo.
    const Clock::WallTime now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(23) +
                                std::chrono::minutes(30);
    EXPECT_TRUE(in_time_zone("Europe/London", [&] { return current_date_line(now) == "Current date: 2026-12-15 (Tue)"; }));
    EXPECT_TRUE(in_time_zone("Asia/Tokyo", [&] { return current_date_line(now) == "Current date: 2026-12-16 (Wed)"; }));
    EXPECT_TRUE(in_time_zone("UTC", [&] {
        const kernel::Message m = status_reminder_message(now);
        return m.role == kernel::Role::User && m.synthetic && !m.is_error && m.tool_calls.empty() && m.images.empty() &&
               m.text == "<system-reminder>\nCurrent date: 2026-12-15 (Tue)\n</system-reminder>";
    }));
}

TEST(StatusReminder, HookAppendsOneFreshMessagePerRequest) {
    ManualClock clock(std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(12));
    StatusReminderHook hook(clock);
    kernel::Message prompt;
    prompt.text = "hi";
    std::vector<kernel::Message> request{prompt};
    quorvel::testing::run_awaitable(hook.pre_request(request, kernel::RoundContext{}));
    ASSERT_EQ(request.size(), 2u);
    EXPECT_EQ(request[0], prompt);
    EXPECT_TRUE(request[1].synthetic);
    clock.advance(std::chrono::hours(24));
    std::vector<kernel::Message> next{prompt};
    quorvel::testing::run_awaitable(hook.pre_request(next, kernel::RoundContext{}));
    ASSERT_EQ(next.size(), 2u);
    EXPECT_NE(next[1].text, request[1].text);
}

}  // namespace worklog_tests
}  // namespace quorvel::capabilities::session
