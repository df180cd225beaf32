// The date reminder hook.
#include "capabilities/session/status_reminder.hpp"

#include <ctime>

#include <fmt/format.h>

namespace quorvel::capabilities::session {

std::string current_date_line(Clock::WallTime now) {
    // English abbreviations whatever the process locale says.
    static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // The conversion uses the process time zone, so the same instant can give different dates on
    // differently configured machines.
    std::tm local{};
    ::localtime_r(&t, &local);
    // tm_year counts from 1900 and tm_mon from 0: 126 and 11 print as 2026-12. tm_wday is 0 for
    // Sunday, matching the table's order.
    return fmt::format("Current date: {:04}-{:02}-{:02} ({})", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       kWeekdays[local.tm_wday % 7]);
}

kernel::Message status_reminder_message(Clock::WallTime now) {
    kernel::Message message;
    message.role = kernel::Role::User;
    message.synthetic = true;
    message.text = "<system-reminder>\n" + current_date_line(now) + "\n</system-reminder>";
    return message;
}

StatusReminderHook::Async<void> StatusReminderHook::pre_request(Conversation& request, const kernel::RoundContext&) {
    // The clock is read on each call, so a session running past midnight gets the new date with
    // its next request. The reminder goes after the messages already in the request.
    request.push_back(status_reminder_message(clock_.wall_now()));
    co_return;
}

}  // namespace quorvel::capabilities::session
