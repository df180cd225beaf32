// The date reminder: before every model request, a synthetic user message telling the model
// today's local date. It goes into the request only, never into the session.
#pragma once

#include <string>

#include "base/clock.hpp"
#include "kernel/hook.hpp"

namespace quorvel::capabilities::session {

// "Current date: 2026-12-15 (Tue)" for the local date of `now`.
std::string current_date_line(Clock::WallTime now);
// The reminder message: synthetic user text "<system-reminder>\n{line}\n</system-reminder>".
kernel::Message status_reminder_message(Clock::WallTime now);

class StatusReminderHook final : public kernel::Hook {
public:
    explicit StatusReminderHook(const Clock& clock = system_clock()) : clock_(clock) {}

    Async<void> pre_request(Conversation& request, const kernel::RoundContext& round) override;

private:
    const Clock& clock_;
};

}  // namespace quorvel::capabilities::session
