// The team manager's record of finished members: the earliest finished go first once more than
// the retention are kept, running members are never dropped, and at least one is kept.
#include "coding/team/team_manager.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::coding::team {
namespace {

// Checks which members a team manager still lists after a series of finishes, and what a second
// finish or an abort does to a member that has already ended. Each case builds its own manager,
// adds its members, finishes some and compares the ids or statuses that are listed. member_ids
// reduces the listing to ids in listed order, so order is compared as well.
std::vector<std::string> member_ids(const TeamManager& manager) {
    std::vector<std::string> ids;
    for (const TeamMember& member : manager.members()) ids.push_back(member.id);
    return ids;
}

TEST(TeamManager, FinishedMembersBeyondTheRetentionGoEarliestFirst) {
    struct Case {
        const char* name;
        std::size_t retention;
        std::vector<std::string> finish_order;
        std::vector<std::string> kept;  // in the order they were added
    };
    // In the second case the third finish exceeds the retention of 2, so c, the first to finish,
    // goes although a was added earlier; b never finishes and stays. With a retention of 0, d goes
    // once b has finished, and b is the one finished member left.
    const std::vector<Case> cases = {
        {"within the retention", 3, {"a", "c"}, {"a", "b", "c", "d"}},
        {"earliest finished first, not earliest added", 2, {"c", "a", "d"}, {"a", "b", "d"}},
        {"a retention of 0 keeps one", 0, {"d", "b"}, {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TeamManager manager(std::chrono::seconds(1), c.retention);
        for (const char* id : {"a", "b", "c", "d"}) manager.add(TeamMember(id));
        for (const std::string& id : c.finish_order) manager.finish(id, kMemberFinished, "done", "");
        EXPECT_EQ(member_ids(manager), c.kept);
    }
}

TEST(TeamManager, AMemberFinishesOnceAndAnAbortLeavesFinishedMembersAlone) {
    TeamManager manager(std::chrono::seconds(1), 8);
    // The test keeps its own copy of the token. Copies share their cancelled state, so a cancel
    // made through the member is visible here.
    const async::CancelToken running_task;
    TeamMember running("running");
    running.task = running_task;
    manager.add(std::move(running));
    const async::CancelToken done_task;
    TeamMember done("done");
    done.task = done_task;
    manager.add(std::move(done));
    manager.finish("done", kMemberFinished, "completed", "its work is in");
    manager.finish("done", kMemberFinished, "completed again", "a late report");

    manager.abort_unfinished({"running", "done"});
    const auto members = manager.members();
    ASSERT_EQ(members.size(), 2U);
    EXPECT_TRUE(running_task.is_cancelled());
    EXPECT_EQ(members[0].status, kStoppedStatus);
    EXPECT_EQ(members[0].reason, kAbortedAfterGrace);
    EXPECT_FALSE(done_task.is_cancelled());
    EXPECT_EQ(members[1].status, "completed") << "the first report of its end stands";
    EXPECT_TRUE(manager.all_finished({"running", "done"}));
}

}  // namespace
}  // namespace quorvel::coding::team
