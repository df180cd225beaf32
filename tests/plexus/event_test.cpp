// Event notifications: order by priority, unsubscription, realm visibility and fiber ownership.
#include "plexus/event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "plexus/realm.hpp"

namespace quorvel::plexus {
namespace {

// Sends small events over the bus and checks who is called, in what order and for how long. Two
// routes are used: the fixture's add and dispatch speak to the bus directly with a realm number,
// while the typed calls go through a Context and so tie a subscription to its fiber. The fixture's
// handlers write their names to the shared calls list, which dispatch empties first so that it
// returns the names of one round.
struct Ping {
    int value = 0;
};
struct Other {};

class EventTest : public ::testing::Test {
protected:
    App app = context::new_root_context({}, {});
    PlexusCore& core = *app.core;
    Context root = app.root_context();
    std::vector<std::string> calls;

    // No fiber owns a subscription made here, so it lasts until unsubscribe gets the returned id.
    // The handler is stored with its type erased, and the last key records which handler type it
    // really is.
    std::uint64_t add(std::string name, Priority priority, RealmId realm = 0) {
        auto handler = std::make_shared<event::Notify<Ping>>([this, name](const Ping&) { calls.push_back(name); });
        return event::subscribe(core.bus, type_key<Ping>(), realm, priority, handler,
                                type_key<event::Notify<Ping>>());
    }
    std::vector<std::string> dispatch(RealmId realm = 0) {
        calls.clear();
        event::emit(core.bus, realm, Ping{});
        return calls;
    }
};

using Names = std::vector<std::string>;

TEST_F(EventTest, HighBeforeNormalThenRegistrationOrder) {
    add("A", Priority::normal);
    std::uint64_t b = add("B", Priority::high);
    add("C", Priority::normal);
    add("D", Priority::high);
    // Priority sorts first and registration order breaks ties: B and D are high, A and C normal,
    // although A came first.
    EXPECT_EQ(dispatch(), (Names{"B", "D", "A", "C"}));

    event::unsubscribe(core.bus, type_key<Ping>(), b);
    EXPECT_EQ(dispatch(), (Names{"D", "A", "C"}));
    // Removing an id twice, under a type with no subscribers, or one that was never given out must
    // leave the other handlers in place.
    event::unsubscribe(core.bus, type_key<Ping>(), b);
    event::unsubscribe(core.bus, type_key<Other>(), 3);
    event::unsubscribe(core.bus, type_key<Ping>(), 999);
    EXPECT_EQ(dispatch(), (Names{"D", "A", "C"}));
}

TEST_F(EventTest, HandlersSeeOnlyTheirRealmAndBelow) {
    Context five = realm::create_child(root);
    Context six = realm::create_child(root);
    Context below_five = realm::create_child(five);
    add("root", Priority::normal, 0);
    add("five", Priority::normal, five.realm());

    struct Case {
        RealmId from;
        Names expected;
    };
    // Visibility runs downwards: an event from below_five reaches the handlers of five and root,
    // but one from root or the sibling six does not reach "five".
    for (const Case& c : std::vector<Case>{{0, {"root"}},
                                           {six.realm(), {"root"}},
                                           {five.realm(), {"root", "five"}},
                                           {below_five.realm(), {"root", "five"}}}) {
        EXPECT_EQ(dispatch(c.from), c.expected) << "from realm " << c.from;
    }
}

TEST_F(EventTest, TypedSubscriptionEndsWithItsFiber) {
    Context row(app.core, fiber::spawn(core.fibers, "row", "row"), 0);
    int seen = 0;
    event::on<Ping>(row, [&](const Ping& p) { seen += p.value; });
    event::emit(row, Ping{2});
    EXPECT_EQ(seen, 2);
    fiber::tear_down(core.fibers, row.fiber());
    // The event now comes from root, in the same realm 0 as the ended row, so realm filtering
    // cannot be the reason that seen stays 2.
    event::emit(root, Ping{5});
    EXPECT_EQ(seen, 2);
}

TEST_F(EventTest, TicketUnsubscribesEarly) {
    int seen = 0;
    LedgerTicket ticket = event::on<Ping>(root, [&](const Ping&) { ++seen; });
    event::emit(root, Ping{});
    fiber::withdraw_now(ticket);
    event::emit(root, Ping{});
    EXPECT_EQ(seen, 1);
}

TEST_F(EventTest, DispatchWorksOnItsSnapshot) {
    std::uint64_t second = 0;
    int late_calls = 0, second_calls = 0;
    // While it runs, this handler removes the second subscription and adds a new one. Neither
    // change may affect the round in progress.
    event::on<Ping>(root, [&](const Ping&) {
        event::unsubscribe(core.bus, type_key<Ping>(), second);
        event::on<Ping>(root, [&](const Ping&) { ++late_calls; });
    });
    auto handler = std::make_shared<event::Notify<Ping>>([&](const Ping&) { ++second_calls; });
    second = event::subscribe(core.bus, type_key<Ping>(), 0, Priority::normal, handler,
                              type_key<event::Notify<Ping>>());
    // Dropping the test's own reference leaves the bus and the dispatch as the owners, so the
    // handler survives its removal only if the dispatch holds it.
    handler.reset();
    event::emit(root, Ping{});
    EXPECT_EQ(second_calls, 1);  // removed during the dispatch that had already collected it
    EXPECT_EQ(late_calls, 0);
    // Round two finds the late handler added in round one and calls it once; the one added during
    // this round has to wait.
    event::emit(root, Ping{});
    EXPECT_EQ(second_calls, 1);
    EXPECT_EQ(late_calls, 1);
}

TEST_F(EventTest, EventTypesAndHandlerKindsDoNotMix) {
    int pings = 0;
    event::on<Ping>(root, [&](const Ping&) { ++pings; });
    event::on<Other>(root, [&](const Other&) { pings += 100; });
    // An int stored under Ping's key stands for a handler of another kind. Without the check on
    // the handler type, emit would treat it as a callable.
    event::subscribe(core.bus, type_key<Ping>(), 0, Priority::high, std::make_shared<int>(0),
                     type_key<int>());
    event::emit(root, Ping{});
    EXPECT_EQ(pings, 1);
    EXPECT_EQ(event::collect<event::Notify<Ping>>(core.bus, type_key<Ping>(), 0).size(), 1u);
}

}  // namespace
}  // namespace quorvel::plexus
