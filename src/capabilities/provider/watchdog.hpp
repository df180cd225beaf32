// Ends a stream stalled before its first content or between contents.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/clock.hpp"
#include "capabilities/provider/http_client.hpp"
#include "kernel/provider/stream_event.hpp"

namespace quorvel::capabilities::provider::watchdog {

using StreamEvent = kernel::provider::StreamEvent;
using Limit = std::optional<std::chrono::milliseconds>;

// Whether an event counts as progress; keep-alives, usage and ids do not.
bool counts_as_content(const StreamEvent& event);

class ContentWatchdog {
public:
    ContentWatchdog(Limit first_content_limit, Limit stream_idle_limit, const Clock& clock = system_clock());

    void note_event(const StreamEvent& event);
    std::optional<Clock::MonoTime> deadline() const;
    Limit current_limit() const;
    std::chrono::nanoseconds silence() const;
    std::string_view phase() const;  // "first_content" or "stream_idle"
    const Clock& clock() const { return *clock_; }

private:
    Limit first_content_limit_;
    Limit stream_idle_limit_;
    std::optional<Clock::MonoTime> last_content_at_;
    Clock::MonoTime started_at_;
    const Clock* clock_;
};

// The watchdog limits of the coding product: the stream-idle limit from QUORVEL_STREAM_TIMEOUT_SECS
// (300 s when unset) and the first-content limit from QUORVEL_FIRST_TOKEN_TIMEOUT_SECS (the larger
// of the idle limit and 600 s when unset).
struct Limits {
    Limit first_content;
    Limit stream_idle;
};
Limits limits_from_env(const EnvSnapshot& env = process_env());
// Providers built by the agent harness: both limits 120 s.
Limits harness_limits();

// The next body chunk, no later than the watchdog's deadline; a chunk already there wins over a
// passed deadline. On the deadline it logs the warning and answers timed_out.
HttpTransfer::BodyItem next_with_deadline(const ContentWatchdog& dog, HttpTransfer& source, const CancelToken* cancel);
// The same for a task.
async::Task<HttpTransfer::BodyItem> next_with_deadline_async(const ContentWatchdog& dog, HttpTransfer& source,
                                                             const CancelToken* cancel);

ProviderError timeout_error(const ContentWatchdog& dog);

}  // namespace quorvel::capabilities::provider::watchdog
