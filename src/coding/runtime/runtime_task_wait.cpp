// The fixed-priority wait of the runtime task.
#include "coding/runtime/runtime_task_wait.hpp"

#include <chrono>
#include <cstdint>

#include "base/async/cancel.hpp"
#include "base/async/timer.hpp"

namespace quorvel::coding::runtime {

namespace runtime_task_wait_detail {

// Finds one ready source per call and sleeps when there is none. The poll walks the branches in
// the numeric order of WaitBranch, so a lower value wins when several are ready. RuntimeWait::next
// ties the poll to the doorbell and to the nearest deadline, and its budget makes a busy task give
// way now and then. Deadlines are judged on the runtime's own clock, while the sleep itself needs
// a steady_clock time, which steady_wake_time works out.
bool excluded(WaitMask mask, WaitBranch branch) { return (mask & wait_bit(branch)) != 0; }

template <typename T>
std::optional<std::optional<T>> try_take(async::Receiver<T>* receiver, bool& ended) {
    // The result has two layers: an empty outer optional means nothing is ready, a filled one with
    // an empty inner optional means the channel has ended, and both filled means a value. The flag
    // is reset because the caller shares it between branches.
    ended = false;
    if (!receiver) return std::nullopt;
    auto value = receiver->try_recv(ended);
    if (value) return std::optional<T>(std::move(value));
    if (ended) return std::optional<T>();
    return std::nullopt;
}

bool deadline_passed(const std::optional<Clock::MonoTime>& deadline, const Clock& clock) {
    // A deadline counts as passed at the very moment it is reached: with a deadline of 100, a
    // clock at 100 is enough.
    return deadline && clock.mono_now() >= *deadline;
}

}  // namespace runtime_task_wait_detail

// Carries the time left over to the other clock: with a deadline of 500, a clock at 200 and
// steady_clock at 9000, the result is 9300. The tick count is used unchanged, so both clocks must
// count in the same unit.
std::chrono::steady_clock::time_point steady_wake_time(Clock::MonoTime deadline, const Clock& clock) {
    using Steady = std::chrono::steady_clock;
    const Steady::time_point now = Steady::now();
    const Clock::MonoTime from = clock.mono_now();
    if (deadline <= from) return now;
    std::int64_t left = 0;
    // The deadline lies after the current time here, so an overflow can only mean a span too long
    // to represent. It becomes the latest possible time point.
    if (__builtin_sub_overflow(deadline.time_since_epoch().count(), from.time_since_epoch().count(), &left))
        return Steady::time_point::max();
    const Steady::duration wait(left);
    // Compares against the room left before adding, since the addition itself could overflow.
    if (wait >= Steady::time_point::max() - now) return Steady::time_point::max();
    return now + wait;
}

// Null sources are passed over. An engine installed later gets its doorbell at the loop top.
void attach_wait_doorbell(WaitSources& sources, const async::Doorbell& bell) {
    if (sources.commands) sources.commands->attach_doorbell(bell);
    if (sources.kernel_commands) sources.kernel_commands->attach_doorbell(bell);
    if (sources.engine_events) sources.engine_events->attach_doorbell(bell);
    if (sources.wakeups) sources.wakeups->attach_doorbell(bell);
    if (sources.watched_jobs) sources.watched_jobs->attach_doorbell(bell);
    if (sources.control) sources.control->attach_doorbell(bell);
    if (sources.progress) sources.progress->attach_doorbell(bell);
    if (sources.suggestions) sources.suggestions->attach_doorbell(bell);
    if (sources.loop_wakeups) sources.loop_wakeups->attach_doorbell(bell);
    if (sources.goal_verdicts) sources.goal_verdicts->attach_doorbell(bell);
    if (sources.goal_wakeups) sources.goal_wakeups->attach_doorbell(bell);
}

std::optional<WaitResult> poll_wait_sources(WaitSources& sources, WaitMask excluded, const WaitDeadlines& deadlines,
                                            const Clock& clock) {
    namespace d = runtime_task_wait_detail;
    WaitResult result;
    bool ended = false;
    for (std::uint8_t b = 0; b < kWaitBranchCount; ++b) {
        const auto branch = static_cast<WaitBranch>(b);
        if (d::excluded(excluded, branch)) continue;
        // Set before the source is looked at, so that each return below already names its branch.
        // If the source is not ready, the next round overwrites it.
        result.branch = branch;
        switch (branch) {
            case WaitBranch::BackgroundWait:
                // A passed deadline carries no payload; the branch alone tells the caller what
                // happened.
                if (d::deadline_passed(deadlines.background, clock)) return result;
                break;
            case WaitBranch::QuestionDeadline:
                if (d::deadline_passed(deadlines.question, clock)) return result;
                break;
            case WaitBranch::ProgressFeed:
                if (auto got = d::try_take(sources.progress, ended)) {
                    result.ended = ended;
                    // When the channel has ended, this payload is empty, so the receiver of the
                    // result must look at ended before dereferencing it. The same holds for the
                    // other channel branches.
                    result.progress = std::move(*got);
                    return result;
                }
                break;
            case WaitBranch::Suggestions:
                if (auto got = d::try_take(sources.suggestions, ended)) {
                    result.ended = ended;
                    result.suggestion = std::move(*got);
                    return result;
                }
                break;
            case WaitBranch::ControlRequests:
                if (auto got = d::try_take(sources.control, ended)) {
                    result.ended = ended;
                    result.control = std::move(*got);
                    return result;
                }
                break;
            case WaitBranch::Wakeups:
                if (auto got = d::try_take(sources.wakeups, ended)) {
                    result.ended = ended;
                    result.wakeup = std::move(*got);
                    return result;
                }
                break;
            case WaitBranch::GoalVerdicts:
                if (auto got = d::try_take(sources.goal_verdicts, ended)) {
                    result.ended = ended;
                    result.goal_verdict = std::move(*got);
                    return result;
                }
                break;
            case WaitBranch::GoalRecovery:
                if (auto got = d::try_take(sources.goal_wakeups, ended)) {
                    result.ended = ended;
                    result.goal_wakeup = std::move(*got);
                    return result;
                }
                break;
            case WaitBranch::LoopWakeups:
                if (auto got = d::try_take(sources.loop_wakeups, ended)) {
                    result.ended = ended;
                    result.loop_wakeup = std::move(*got);
                    return result;
                }
                break;
            case WaitBranch::Commands:
                if (auto got = d::try_take(sources.commands, ended)) {
                    result.ended = ended;
                    result.command = std::move(*got);
                    return result;
                }
                break;
            case WaitBranch::KernelCommands:
                if (auto got = d::try_take(sources.kernel_commands, ended)) {
                    result.ended = ended;
                    result.engine_command = std::move(*got);
                    return result;
                }
                break;
            case WaitBranch::EngineEvents:
                if (auto got = d::try_take(sources.engine_events, ended)) {
                    result.ended = ended;
                    result.event = std::move(*got);
                    return result;
                }
                break;
            case WaitBranch::WatchedJobs:
                if (auto got = d::try_take(sources.watched_jobs, ended)) {
                    result.ended = ended;
                    result.job_end = std::move(*got);
                    return result;
                }
                break;
            default:
                // Sources without a channel in this wait are never ready.
                break;
        }
    }
    return std::nullopt;
}

async::Task<WaitResult> RuntimeWait::next(WaitSources& sources, WaitMask excluded, const WaitDeadlines& deadlines) {
    // Each ready result uses up one unit. After kWaitBudget results in a row without an idle poll,
    // the zero-length sleep suspends this task once, so that a steady stream of input does not
    // keep others from running.
    if (budget_ == 0) {
        budget_ = kWaitBudget;
        co_await async::sleep_for(std::chrono::nanoseconds(0));
    }
    for (;;) {
        // The epoch is read before the poll. If a source rings between the poll and the wait, the
        // epoch has moved on from the value seen, and the wait does not sleep through it.
        const std::uint64_t seen = bell_.epoch();
        if (auto ready = poll_wait_sources(sources, excluded, deadlines, *clock_)) {
            --budget_;
            co_return std::move(*ready);
        }
        // Nothing was ready, so the task is about to wait anyway and starts afresh with a full
        // budget.
        budget_ = kWaitBudget;
        std::optional<Clock::MonoTime> earliest;
        for (auto [deadline, branch] : {std::pair{deadlines.background, WaitBranch::BackgroundWait},
                                        std::pair{deadlines.question, WaitBranch::QuestionDeadline}}) {
            // An excluded deadline must not set the wake time: the poll would skip it, and once it
            // had passed the loop would wake again and again without a result.
            if (deadline && (excluded & wait_bit(branch)) == 0 && (!earliest || *deadline < *earliest)) {
                earliest = deadline;
            }
        }
        std::optional<std::chrono::steady_clock::time_point> wake_at;
        if (earliest) wake_at = steady_wake_time(*earliest, *clock_);
        auto waited = co_await bell_.wait(seen, wake_at);
        // Only a cancellation leaves the loop. After any other outcome, a time-out included, the
        // sources are polled again and the deadlines judged afresh on the runtime's clock; if that
        // clock is not there yet, a new wake time is worked out.
        if (!waited && waited.error().kind() == ErrorKind::cancelled) throw async::Cancelled();
    }
}

}  // namespace quorvel::coding::runtime
