// The runtime task's wait: fourteen sources polled in a fixed order, lowest branch first, with an
// exclusion mask, waking on a doorbell the channels ring.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/async/channel.hpp"
#include "base/async/doorbell.hpp"
#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "coding/runtime/engine.hpp"
#include "coding/runtime/goal_feeds.hpp"
#include "coding/runtime/control_request.hpp"
#include "coding/runtime/job_watch.hpp"
#include "coding/runtime/loop_timer.hpp"
#include "coding/runtime/runtime_command.hpp"
#include "coding/runtime/select_outputs.hpp"
#include "coding/runtime/wakeup.hpp"

namespace quorvel::coding::runtime {

enum class WaitBranch : std::uint8_t {
    BackgroundWait = 0,
    QuestionDeadline = 1,
    ProgressFeed = 2,
    ControlRequests = 3,
    Wakeups = 4,
    Suggestions = 5,
    GoalVerdicts = 6,
    GoalRecovery = 7,
    LoopWakeups = 8,
    McpReconnect = 9,
    Commands = 10,
    KernelCommands = 11,
    EngineEvents = 12,
    WatchedJobs = 13,
};
inline constexpr std::uint8_t kWaitBranchCount = 14;

// One bit per branch; a set bit excludes the branch from the wait.
using WaitMask = std::uint16_t;
inline constexpr WaitMask wait_bit(WaitBranch branch) {
    return static_cast<WaitMask>(1U << static_cast<unsigned>(branch));
}

// The channels the wait reads; a null source is never ready.
struct WaitSources {
    async::Receiver<RuntimeCommand>* commands = nullptr;
    async::Receiver<EngineCommand>* kernel_commands = nullptr;
    async::Receiver<KernelEvent>* engine_events = nullptr;
    async::Receiver<WakeupRequest>* wakeups = nullptr;
    async::Receiver<WatchedJobEnd>* watched_jobs = nullptr;
    async::Receiver<ControlRequest>* control = nullptr;
    async::Receiver<KeyedProgressRecord>* progress = nullptr;
    async::Receiver<SuggestionResult>* suggestions = nullptr;
    async::Receiver<LoopWakeup>* loop_wakeups = nullptr;
    async::Receiver<EvaluatorOutcome>* goal_verdicts = nullptr;
    async::Receiver<GoalWakeup>* goal_wakeups = nullptr;
};

struct WaitDeadlines {
    std::optional<Clock::MonoTime> background;
    std::optional<Clock::MonoTime> question;
};

// What won the wait. For a channel branch, `ended` tells the channel's end, else its value is set.
struct WaitResult {
    WaitBranch branch = WaitBranch::KernelCommands;
    bool ended = false;
    std::optional<RuntimeCommand> command;
    std::optional<EngineCommand> engine_command;
    std::optional<KernelEvent> event;
    std::optional<WakeupRequest> wakeup;
    std::optional<WatchedJobEnd> job_end;
    std::optional<ControlRequest> control;
    std::optional<KeyedProgressRecord> progress;
    std::optional<SuggestionResult> suggestion;
    std::optional<LoopWakeup> loop_wakeup;
    std::optional<EvaluatorOutcome> goal_verdict;
    std::optional<GoalWakeup> goal_wakeup;
};

// Rings `bell` from every channel source, so that the wait wakes on any of them.
void attach_wait_doorbell(WaitSources& sources, const async::Doorbell& bell);

// The first ready source in branch order, without waiting.
std::optional<WaitResult> poll_wait_sources(WaitSources& sources, WaitMask excluded, const WaitDeadlines& deadlines,
                                            const Clock& clock);

// The steady-clock instant at which a wait for `deadline` of `clock` wakes: now once it has passed,
// and the steady clock's end for a deadline too far off to be reached (never a wrapped instant in
// the past, which would wake the wait again at once).
std::chrono::steady_clock::time_point steady_wake_time(Clock::MonoTime deadline, const Clock& clock);

// Waits until a source is ready. Every `kWaitBudget` results taken without waiting, it yields to
// the other tasks first. Throws `async::Cancelled` when the task is cancelled.
inline constexpr unsigned kWaitBudget = 128;
class RuntimeWait {
public:
    RuntimeWait(const Clock& clock, async::Doorbell bell) : clock_(&clock), bell_(std::move(bell)) {}
    async::Task<WaitResult> next(WaitSources& sources, WaitMask excluded, const WaitDeadlines& deadlines);

private:
    const Clock* clock_;
    async::Doorbell bell_;
    unsigned budget_ = kWaitBudget;
};

}  // namespace quorvel::coding::runtime
