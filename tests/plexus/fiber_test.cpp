// Fibers: ledger order, early withdrawal, tear-down and labels.
#include "plexus/fiber.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "plexus/app.hpp"
#include "plexus/context.hpp"
#include "plexus/core.hpp"
#include "plexus/event.hpp"
#include "plexus/service.hpp"

namespace quorvel::plexus {
namespace {

// Checks that what is registered on a fiber is undone exactly once, whether by an early
// withdrawal, by the fiber's tear-down, or at once when the fiber is already gone or closing. The
// fixture's record puts a cleanup in a fiber's ledger that adds a name to the shared ran list, so
// the list shows both the order and the number of runs. Later tests make the same demand of
// service fills and event subscriptions, using the empty types declared here as their subjects.
struct LateSlot {};
struct LateSlotSeam {
    static constexpr std::string_view name = "slot";
    using Service = LateSlot;
};
struct LatePing {};

class FiberTest : public ::testing::Test {
protected:
    App app = context::new_root_context({}, {});
    PlexusCore& core = *app.core;
    std::vector<std::string> ran;

    // The cleanup holds this, so tickets and fibers used with it must not run it after the fixture
    // ends. The returned ticket can be dropped without effect, as several tests do.
    LedgerTicket record(FiberId fiber, std::string name) {
        return context::defer_to_fiber(core, fiber, [this, name] { ran.push_back(name); });
    }
};

TEST_F(FiberTest, FreshCoreHasStartedRootAndCountsFromOne) {
    EXPECT_EQ(context::fiber_label(core, 0), "<root>");
    // An id that names no live fiber gets the root's label instead of an error, so a label alone
    // does not prove that a fiber exists.
    EXPECT_EQ(context::fiber_label(core, 12345), "<root>");
    auto root = fiber::get(core.fibers, 0);
    ASSERT_TRUE(root);
    EXPECT_EQ(fiber::status(*root), FiberStatus::started);
    EXPECT_TRUE(service::visible_seams(core, 0).empty());
    EXPECT_EQ(fiber::spawn(core.fibers, "a", "a"), 1u);
    EXPECT_EQ(fiber::spawn(core.fibers, "b", "b"), 2u);
    fiber::tear_down(core.fibers, 2);
    // Ids are not reused: fiber 2 is gone, yet the next one is 3, so an old id cannot come to mean
    // a new fiber.
    EXPECT_EQ(fiber::spawn(core.fibers, "c", "c"), 3u);
}

TEST_F(FiberTest, Labels) {
    struct Case {
        std::string name, detail, label;
    };
    // The detail is added in brackets only when it differs from the name. An empty name is no
    // special case, which is why the last label starts with a space.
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
    // Withdrawing runs B now and takes it out of the ledger. A second withdrawal does nothing, and
    // the tear-down then runs just C and A, newest first.
    fiber::withdraw_now(b);
    EXPECT_EQ(ran, (std::vector<std::string>{"B"}));
    fiber::withdraw_now(b);
    fiber::tear_down(core.fibers, id);
    EXPECT_EQ(ran, (std::vector<std::string>{"B", "C", "A"}));
    // Tearing down an id that is already gone is allowed and runs nothing again.
    fiber::tear_down(core.fibers, id);
    EXPECT_EQ(ran.size(), 3u);
    EXPECT_FALSE(fiber::get(core.fibers, id));
    EXPECT_EQ(context::fiber_label(core, id), "<root>");
}

TEST_F(FiberTest, ACleanupThatThrowsStopsNoOtherCleanup) {
    FiberId id = fiber::spawn(core.fibers, "row", "row");
    record(id, "A");
    context::defer_to_fiber(core, id, [] { throw std::runtime_error("first"); });
    record(id, "C");
    context::defer_to_fiber(core, id, [] { throw std::runtime_error("second"); });
    // Holding the fiber here keeps it readable after tear-down has taken it out of the table, so
    // its status can still be checked.
    auto fiber = fiber::get(core.fibers, id);
    ASSERT_TRUE(fiber);
    try {
        // Cleanups run as "second", C, "first", A. The tear-down finishes them all and then throws
        // the exception it met first, so "first" is not the one that gets out.
        fiber::tear_down(core.fibers, id);
        ADD_FAILURE() << "the cleanup's exception was swallowed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "second");  // the newest runs first
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"C", "A"}));
    EXPECT_EQ(fiber::status(*fiber), FiberStatus::ended);
    EXPECT_FALSE(fiber::get(core.fibers, id));
}

TEST_F(FiberTest, StatusMovesFromFreshToStartedToEnded) {
    FiberId id = fiber::spawn(core.fibers, "row", "row");
    auto held = fiber::get(core.fibers, id);
    EXPECT_EQ(fiber::status(*held), FiberStatus::fresh);
    // Spawning alone does not start a fiber; it stays fresh until this call. The root differs,
    // being started as soon as the app exists.
    fiber::mark_started(*held);
    EXPECT_EQ(fiber::status(*held), FiberStatus::started);
    fiber::tear_down(core.fibers, id);
    EXPECT_EQ(fiber::status(*held), FiberStatus::ended);
}

TEST_F(FiberTest, RootIsNeverTornDown) {
    record(0, "root cleanup");
    // The call is ignored for id 0: the cleanup is not run and the root fiber stays in the table.
    fiber::tear_down(core.fibers, 0);
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(fiber::get(core.fibers, 0));
}

TEST_F(FiberTest, CleanupForGoneFiberRunsAtOnce) {
    FiberId id = fiber::spawn(core.fibers, "row", "row");
    fiber::tear_down(core.fibers, id);
    // With no live fiber to keep it, the cleanup runs inside the registering call. Postponing it
    // or handing it to the root would leave it behind until the app ends.
    LedgerTicket ticket = record(id, "late");
    EXPECT_EQ(ran, (std::vector<std::string>{"late"}));
    LedgerTicket never = record(999, "never spawned");
    EXPECT_EQ(ran, (std::vector<std::string>{"late", "never spawned"}));
    // The tickets do nothing more, and nothing piles up in the root fiber's ledger.
    fiber::withdraw_now(ticket);
    fiber::withdraw_now(never);
    EXPECT_EQ(ran.size(), 2u);
    EXPECT_FALSE(ticket.fiber());
    EXPECT_TRUE(fiber::get(core.fibers, 0)->ledger.lock()->slots.empty());
}

TEST_F(FiberTest, CleanupRegisteredWhileItsFiberClosesRunsAtOnce) {
    FiberId id = fiber::spawn(core.fibers, "row", "row");
    context::defer_to_fiber(core, id, [&] {
        ran.push_back("outer");
        // The fiber is still closing, so the inner cleanup runs in the middle of the outer one,
        // before "outer done" is added.
        record(id, "inner");
        ran.push_back("outer done");
    });
    fiber::tear_down(core.fibers, id);
    EXPECT_EQ(ran, (std::vector<std::string>{"outer", "inner", "outer done"}));
}

// A task that outlives its row keeps the row's context: what it registers through it afterwards,
// or while the row is being unloaded, must not stay behind for good.
TEST_F(FiberTest, LateFillsAndSubscriptionsUndoThemselves) {
    enum class When { after_tear_down, during_tear_down };
    enum class What { fill, subscribe };
    struct Case {
        const char* name;
        When when;
        What what;
    } cases[] = {
        {"fill after the row is gone", When::after_tear_down, What::fill},
        {"fill while the row is unloading", When::during_tear_down, What::fill},
        {"subscription after the row is gone", When::after_tear_down, What::subscribe},
        {"subscription while the row is unloading", When::during_tear_down, What::subscribe},
    };
    for (const Case& c : cases) {
        // A separate app per case, so a slot or handler left behind by one case cannot change the
        // outcome of the next.
        App fresh = context::new_root_context({}, {});
        Context row(fresh.core, fiber::spawn(fresh.core->fibers, "late", "late"), kRootRealm);
        int pings = 0;
        LedgerTicket ticket;
        // It captures by reference because the deferred case runs it during tear-down, and the
        // ticket and counter it changes are read afterwards.
        auto act = [&] {
            if (c.what == What::fill) {
                auto filled = service::fill<LateSlotSeam>(row, std::make_shared<LateSlot>());
                // A fill may be refused. The ticket then keeps its default state, and withdrawing
                // that below must do nothing.
                if (filled) ticket = *filled;
            } else {
                ticket = event::on<LatePing>(row, [&](const LatePing&) { ++pings; });
            }
        };
        // Deferring act makes it run while the ledger is being emptied, which is the moment when a
        // new entry could be missed.
        if (c.when == When::during_tear_down) context::defer_to_fiber(*fresh.core, row.fiber(), act);
        fiber::tear_down(fresh.core->fibers, row.fiber());
        if (c.when == When::after_tear_down) act();
        fiber::withdraw_now(ticket);

        Context later(fresh.core, fiber::spawn(fresh.core->fibers, "next", "next"), kRootRealm);
        EXPECT_FALSE(service::lookup<LateSlotSeam>(*fresh.core, kRootRealm)) << c.name;
        // An empty lookup is not enough: a claim left by the old row could still block the slot,
        // so a new row has to be able to fill it.
        EXPECT_TRUE(service::fill<LateSlotSeam>(later, std::make_shared<LateSlot>())) << c.name << ": a later row claims it";
        event::emit(later, LatePing{});
        EXPECT_EQ(pings, 0) << c.name;
    }
}

TEST_F(FiberTest, TicketListWithdrawsInListOrder) {
    FiberId id = fiber::spawn(core.fibers, "row", "row");
    {
        // The inner scope destroys the list, and that withdraws its tickets in the order they were
        // pushed, the reverse of what a tear-down would do. The later tear-down finds nothing left
        // to run.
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
    // The tear-down has already used up the entry, so the ticket must cope with a fiber that no
    // longer exists and not run A twice.
    fiber::withdraw_now(ticket);
    EXPECT_EQ(ran, (std::vector<std::string>{"A"}));
}

}  // namespace
}  // namespace quorvel::plexus
