// The members the `team` tool runs for a session, and cancelling those still running.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/cancel.hpp"
#include "base/async/doorbell.hpp"
#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "base/guarded.hpp"

namespace quorvel::coding::team {

// Member states: below `kMemberCancelling` a member runs; from `kMemberFinished` on it has ended.
inline constexpr std::uint8_t kMemberCancelling = 2;
inline constexpr std::uint8_t kMemberFinished = 3;
inline constexpr std::string_view kStoppedStatus = "stopped";
inline constexpr std::string_view kAbortedAfterGrace = "aborted after cancellation grace";

struct TeamMember {
    explicit TeamMember(std::string member_id = {}) : id(std::move(member_id)) {}

    std::string id;
    std::uint8_t state = 0;
    std::string status;
    std::string reason;
    // Rung at every change of the member's state: its task and whoever watches it wake on it.
    async::Doorbell notifier = async::Doorbell::make();
    // Cancelling it aborts the member's task.
    async::CancelToken task;
    // Order of finishing, for trimming the finished members kept; 0 while running.
    std::uint64_t finished_order = 0;
};

class TeamManager {
public:
    // `retention` finished members are kept (at least one).
    TeamManager(std::chrono::nanoseconds cancellation_grace, std::size_t retention);

    void add(TeamMember member);
    // A member's own task reports its end.
    void finish(std::string_view id, std::uint8_t state, std::string status, std::string reason);
    std::vector<TeamMember> members() const;

    // Marks every running member as cancelling and wakes it; the ids of those marked.
    std::vector<std::string> begin_cancelling();
    bool all_finished(const std::vector<std::string>& ids) const;
    // Aborts the tasks of the members among `ids` still running and records them as stopped.
    void abort_unfinished(const std::vector<std::string>& ids);

    std::chrono::nanoseconds cancellation_grace() const { return grace_; }

private:
    struct Roster {
        std::vector<TeamMember> members;
        std::uint64_t finished = 0;
    };
    static void record_finished(Roster& roster, TeamMember& member);
    void trim(Roster& roster) const;

    std::chrono::nanoseconds grace_;
    std::size_t retention_;
    mutable Guarded<Roster> roster_{"team manager poisoned"};
};

// Asks every running member to stop and waits up to the manager's grace, measured on `clock`;
// members still running then are aborted.
async::Task<void> cancel_running_members(TeamManager& manager, const Clock& clock);

}  // namespace quorvel::coding::team
