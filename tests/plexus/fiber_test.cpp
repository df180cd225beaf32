// Fibers: ledger order, early withdrawal, tear-down and labels.
#include "plexus/fiber.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plexus/app.hpp"
#include "plexus/context.hpp"
#include "plexus/core.hpp"
#include "plexus/service.hpp"

namespace quorvel::plexus {
namespace {

class FiberTest : public ::testing::Test {
protected:
    App app = context::new_root_context({}, {});
    PlexusCore& core = *app.core;
    std::vector<std::string> ran;

    LedgerTicket record(FiberId fiber, std::string name) {
        return context::defer_to_fiber(core, fiber, [this, name] { ran.push_back(name); });
    }
};

TEST_F(FiberTest, FreshCoreHasStartedRootAndCountsFromOne) {
    EXPECT_EQ(context::fiber_label(core, 0), "<root>");
    EXPECT_EQ(context::fiber_label(core, 12345), "<root>");
    auto root = fiber::get(core.fibers, 0);
    ASSERT_TRUE(root);
    EXPECT_EQ(fiber::status(*root), FiberStatus::started);
    EXPECT_TRUE(service::visible_seams(core, 0).empty());
    EXPECT_EQ(fiber::spawn(core.fibers, "a", "a"), 1u);
    EXPECT_EQ(fiber::spawn(core.fibers, "b", "b"), 2u);
    fiber::tear_down(core.fibers, 2);
    EXPECT_EQ(fiber::spawn(core.fibers, "c", "c"), 3u);
}

TEST_F(FiberTest, Labels) {
    struct Case {
        std::string name, detail, label;
    };
    for (const Case& c : std::vector<Case>{
             {"agent-loop", "agent-loop", "agent-loop"},
             {"loop-2", "agent-loop", "loop-2 (agent-loop)"},
             {"", "x", " (x)"},
         }) {
        FiberId id = fiber::spawn(core.fibers, c.name, c.detail);
        EXPECT_EQ(context::fiber_label(core, id), c.label);
    }
}

TEST_F(FiberTest, TearDownRunsNewestFirstAndSkipsWithdrawn) {
    FiberId id = fiber::spawn(core.fibers, "row", "row");
    record(id, "A");
    LedgerTicket b = record(id, "B");
    record(id, "C");
    fiber::withdraw_now(b);
    EXPECT_EQ(ran, (std::vector<std::string>{"B"}));
    fiber::withdraw_now(b);
    fiber::tear_down(core.fibers, id);
    EXPECT_EQ(ran, (std::vector<std::string>{"B", "C", "A"}));
    fiber::tear_down(core.fibers, id);
    EXPECT_EQ(ran.size(), 3u);
    EXPECT_FALSE(fiber::get(core.fibers, id));
    EXPECT_EQ(context::fiber_label(core, id), "<root>");
}

TEST_F(FiberTest, StatusMovesFromFreshToStartedToEnded) {
    FiberId id = fiber::spawn(core.fibers, "row", "row");
    auto held = fiber::get(core.fibers, id);
    EXPECT_EQ(fiber::status(*held), FiberStatus::fresh);
    fiber::mark_started(*held);
    EXPECT_EQ(fiber::status(*held), FiberStatus::started);
    fiber::tear_down(core.fibers, id);
    EXPECT_EQ(fiber::status(*held), FiberStatus::ended);
}

TEST_F(FiberTest, RootIsNeverTornDown) {
    record(0, "root cleanup");
    fiber::tear_down(core.fibers, 0);
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(fiber::get(core.fibers, 0));
}

TEST_F(FiberTest, CleanupForGoneFiberIsDroppedUnrun) {
    FiberId id = fiber::spawn(core.fibers, "row", "row");
    fiber::tear_down(core.fibers, id);
    LedgerTicket ticket = record(id, "late");
    for (FiberId never : {id, FiberId{999}}) {
        LedgerTicket t = record(never, "never");
        fiber::withdraw_now(t);
    }
    fiber::withdraw_now(ticket);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(ticket.fiber()->id, 0u);
}

TEST_F(FiberTest, CleanupRegisteringOnItsOwnFiberIsDropped) {
    FiberId id = fiber::spawn(core.fibers, "row", "row");
    context::defer_to_fiber(core, id, [&] {
        ran.push_back("outer");
        record(id, "inner");
    });
    fiber::tear_down(core.fibers, id);
    EXPECT_EQ(ran, (std::vector<std::string>{"outer"}));
}

TEST_F(FiberTest, TicketListWithdrawsInListOrder) {
    FiberId id = fiber::spawn(core.fibers, "row", "row");
    {
        LedgerTickets tickets;
        tickets.push(record(id, "first"));
        tickets.push(record(id, "second"));
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    fiber::tear_down(core.fibers, id);
    EXPECT_EQ(ran.size(), 2u);
}

TEST_F(FiberTest, TicketOutlivingItsFiberDoesNothing) {
    FiberId id = fiber::spawn(core.fibers, "row", "row");
    LedgerTicket ticket = record(id, "A");
    fiber::tear_down(core.fibers, id);
    fiber::withdraw_now(ticket);
    EXPECT_EQ(ran, (std::vector<std::string>{"A"}));
}

}  // namespace
}  // namespace quorvel::plexus
