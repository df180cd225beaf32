// Team members: their records under one lock, and the cancellation with its grace.
#include "coding/team/team_manager.hpp"

#include <algorithm>
#include <utility>

#include "base/async/timer.hpp"

namespace quorvel::coding::team {

namespace team_manager_detail {

// The wait is sliced so that an injected clock moved on by another thread is seen promptly.
constexpr std::chrono::milliseconds kCancelPollSlice{10};

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace team_manager_detail

// A retention of 0 is raised to 1, which also guarantees that `trim` has a finished member to
// erase whenever its loop runs.
TeamManager::TeamManager(std::chrono::nanoseconds cancellation_grace, std::size_t retention)
    : grace_(cancellation_grace), retention_(std::max<std::size_t>(retention, 1)) {}

void TeamManager::add(TeamMember member) {
    auto roster = roster_.lock();
    roster->members.push_back(std::move(member));
}

// Callers hold the roster lock, which keeps the counter and the member in step. The increment
// comes first, so the earliest member to finish gets 1 and 0 keeps meaning "not finished".
void TeamManager::record_finished(Roster& roster, TeamMember& member) {
    member.finished_order = ++roster.finished;
    member.notifier.ring();
}

void TeamManager::finish(std::string_view id, std::uint8_t state, std::string status, std::string reason) {
    auto roster = roster_.lock();
    for (TeamMember& member : roster->members) {
        // The first recorded end wins: a task that reports after `abort_unfinished` has stopped
        // its member changes nothing.
        if (member.id != id || member.state >= kMemberFinished) continue;
        // Reporting an end always leaves the member finished: a passed state of 1 is stored as 3,
        // while 4 stays 4.
        member.state = std::max(state, kMemberFinished);
        member.status = std::move(status);
        member.reason = std::move(reason);
        record_finished(*roster, member);
    }
    // Trimming waits until the loop is over, because erasing from the vector would invalidate the
    // iterators the loop runs on.
    trim(*roster);
}

// Returns copies made under the lock, so a later state change does not show in a list already
// taken.
std::vector<TeamMember> TeamManager::members() const { return roster_.lock()->members; }

std::vector<std::string> TeamManager::begin_cancelling() {
    std::vector<std::string> ids;
    auto roster = roster_.lock();
    for (TeamMember& member : roster->members) {
        // Only finished members are skipped. One already cancelling is rung and listed again, so a
        // second cancellation also waits for it.
        if (member.state >= kMemberFinished) continue;
        member.state = kMemberCancelling;
        member.notifier.ring();
        ids.push_back(member.id);
    }
    return ids;
}

// Looks at the members still in the roster, so an id that `trim` has already dropped counts as
// finished, and an empty `ids` gives true.
bool TeamManager::all_finished(const std::vector<std::string>& ids) const {
    auto roster = roster_.lock();
    return std::all_of(roster->members.begin(), roster->members.end(), [&](const TeamMember& member) {
        return member.state >= kMemberFinished || !team_manager_detail::contains(ids, member.id);
    });
}

void TeamManager::abort_unfinished(const std::vector<std::string>& ids) {
    auto roster = roster_.lock();
    for (TeamMember& member : roster->members) {
        // The state is tested again under this lock, since a member may have finished after the
        // last poll; its own status and reason are then kept.
        if (member.state >= kMemberFinished || !team_manager_detail::contains(ids, member.id)) continue;
        member.task.cancel();
        member.state = kMemberFinished;
        member.status = std::string(kStoppedStatus);
        member.reason = std::string(kAbortedAfterGrace);
        record_finished(*roster, member);
    }
    trim(*roster);
}

// The earliest finished go first; running members are never dropped.
void TeamManager::trim(Roster& roster) const {
    // Counted afresh on each pass, so the loop below sees the effect of every erase.
    auto finished_count = [&] {
        return static_cast<std::size_t>(std::count_if(roster.members.begin(), roster.members.end(),
                                                      [](const TeamMember& m) { return m.finished_order != 0; }));
    };
    // With a retention of 2 and finishing orders 3, 0, 1, 2, the count is 3, so the member with
    // order 1 is erased and the loop ends. The one with order 0 is not counted.
    while (finished_count() > retention_) {
        auto earliest = roster.members.end();
        for (auto it = roster.members.begin(); it != roster.members.end(); ++it) {
            if (it->finished_order == 0) continue;
            if (earliest == roster.members.end() || it->finished_order < earliest->finished_order) earliest = it;
        }
        roster.members.erase(earliest);
    }
}

// The manager and the clock are held by reference across suspensions, so both must outlive the
// task. The roster lock is taken only inside the manager's calls and is free during each sleep,
// which lets members report through `finish`.
async::Task<void> cancel_running_members(TeamManager& manager, const Clock& clock) {
    const std::vector<std::string> cancelling = manager.begin_cancelling();
    if (cancelling.empty()) co_return;
    // Fixed once before the loop, so the grace covers all the members together and does not
    // restart when one of them finishes.
    const auto deadline = clock.mono_now() + manager.cancellation_grace();
    for (;;) {
        // Tested before the time left, so a member that finished during the last sleep is noticed,
        // and even a zero grace gets one check before aborting.
        if (manager.all_finished(cancelling)) co_return;
        const auto left = deadline - clock.mono_now();
        if (left <= Clock::MonoTime::duration::zero()) break;
        // The last slice shrinks to what is left: a grace of 25 ms is slept as 10, 10 and 5 ms if
        // every sleep is exact.
        const auto slice = std::min<Clock::MonoTime::duration>(
            left, std::chrono::duration_cast<Clock::MonoTime::duration>(team_manager_detail::kCancelPollSlice));
        co_await async::sleep_for(slice);
    }
    manager.abort_unfinished(cancelling);
}

}  // namespace quorvel::coding::team
