// The delegated-model and front-end feed rows: one delegated model per realm, withdrawn only by
// its own filler; a link bound to the latest App, and the feeds it carries.
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "coding/delegated_model.hpp"
#include "coding/host_rows/delegated_model_host_row.hpp"
#include "coding/host_rows/front_end_feed_row.hpp"
#include "harness/agent.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "plexus/app.hpp"
#include "plexus/service.hpp"

namespace quorvel::coding::host_rows::front_end_and_delegated_test {
namespace {

// One App with a fiber per mount, so each mount can be ended on its own.
struct MountedApp {
    // Spawns a fiber, mounts the row in a root context bound to it and waits for the result.
    // Without an outcome pointer a failed mount fails the test; with one, the result goes to the
    // caller to inspect. The fiber id comes back in both cases, so even a refused mount can be
    // torn down.
    plexus::FiberId mount(const std::shared_ptr<plexus::Plugin>& row, const std::string& name,
                          Result<void>* outcome = nullptr) {
        // The name given here is the one that error messages use for the holder and the claimant
        // of a service.
        const plexus::FiberId fiber = plexus::fiber::spawn(app.core->fibers, name, name);
        Result<void> mounted = rt.block_on(row->mount(root.with_fiber(fiber), {}));
        if (outcome) *outcome = std::move(mounted);
        else EXPECT_TRUE(mounted) << mounted.error().to_string();
        return fiber;
    }
    // Ending the fiber is what withdraws whatever its mount provided; the rows have no separate
    // unmount call here.
    void unmount(plexus::FiberId fiber) { plexus::fiber::tear_down(app.core->fibers, fiber); }

    // Members are initialised in this order, and root is built from app, so app has to stay above
    // it. The runtime comes first and is therefore destroyed last.
    async::Runtime rt{async::RuntimeOptions{1}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
};

// Every call makes a new model with a work slot of its own, so two results are never the same
// object and can be told apart by pointer.
std::shared_ptr<DelegatedModel> delegated(std::string name) {
    return std::make_shared<DelegatedModel>(std::move(name), std::make_shared<DelegatedWorkSlot>());
}

TEST(LlmDelegatedHost, OneDelegatedModelPerRealmRemovedOnlyByItsOwnMount) {
    MountedApp a;
    auto first_model = delegated("first");
    const plexus::FiberId first = a.mount(llm_delegated_host_row(first_model), "llm-delegated-host");
    auto held = plexus::service::lookup<plexus::seams::LlmDelegated>(a.root);
    ASSERT_TRUE(held);
    // Compares pointers: the seam hands back the very model the row was given.
    EXPECT_EQ(held->backend(), first_model);
    // The conversation's own `llm` seam is a different seam.
    EXPECT_FALSE(plexus::service::lookup<plexus::seams::Llm>(a.root));

    // Starts as success and is overwritten by the mount. Passing its address keeps the expected
    // refusal from failing the test inside mount.
    Result<void> second = ok();
    const plexus::FiberId again = a.mount(llm_delegated_host_row(delegated("second")), "again", &second);
    ASSERT_FALSE(second);
    // The message names the incumbent first and the claimant second, both by the fiber names
    // passed to mount above.
    EXPECT_EQ(second.error().to_string(),
              "service `llm-delegated` is already provided by `llm-delegated-host`; `again` cannot claim it "
              "(unload the incumbent or isolate a realm)");
    a.unmount(again);  // the refused mount's end leaves the holder alone
    EXPECT_EQ(plexus::service::lookup<plexus::seams::LlmDelegated>(a.root)->backend(), first_model);

    // Once the holder's own fiber ends, the seam is empty again and a later mount may claim it.
    a.unmount(first);
    EXPECT_FALSE(plexus::service::lookup<plexus::seams::LlmDelegated>(a.root));
    const plexus::FiberId remount = a.mount(llm_delegated_host_row(delegated("third")), "remount");
    // model() is empty even though the model was made with the name "third", so the constructor's
    // name is not what model() reports.
    EXPECT_EQ(plexus::service::lookup<plexus::seams::LlmDelegated>(a.root)->backend()->model(), "");
    a.unmount(remount);
}

// Generations order the mounts that share one link. The slot keeps the highest one, and a mount's
// end clears the slot only while it still holds that mount's own generation.
TEST(FrontEndFeed, TheSlotHoldsTheLatestBindingAndOnlyItsOwnUnmountClearsIt) {
    front_end::FrontEndLink link = front_end::new_front_end_link();
    MountedApp a;
    MountedApp b;
    const plexus::FiberId in_a = a.mount(front_end_feed_row(link), "front-end-feed");
    auto bound = front_end::bound_feed(link);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->generation, 0u);
    // The core handle tells which App the binding belongs to, which the generation alone does not.
    EXPECT_EQ(bound->context.core_handle(), a.app.core);

    // The second App binds while the first is still mounted and replaces it with generation 1. The
    // first one's end then finds a generation that is not its own and leaves the slot as it is.
    const plexus::FiberId in_b = b.mount(front_end_feed_row(link), "front-end-feed");
    a.unmount(in_a);
    bound = front_end::bound_feed(link);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->generation, 1u);
    EXPECT_EQ(bound->context.core_handle(), b.app.core);
    EXPECT_EQ(bound->context.fiber(), in_b);

    b.unmount(in_b);
    EXPECT_FALSE(front_end::bound_feed(link));

    // Two Apps mounting at once: the newer mount stored first, the older one stores after it.
    // The newer binding stays, and the older mount's end leaves it alone.
    MountedApp c;
    // One above the counter's current value, so the binding stored by hand outranks the one that
    // the mount below brings. This plays out the race in a fixed order, without threads.
    const std::uint64_t newer = link.generations->load() + 1;
    *link.binding->lock() = front_end::FeedBinding{newer, b.root, nullptr};
    // The late mount still succeeds, as mount checks; it just does not take the slot.
    const plexus::FiberId late = c.mount(front_end_feed_row(link), "front-end-feed");
    bound = front_end::bound_feed(link);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->generation, newer);
    EXPECT_EQ(bound->context.core_handle(), b.app.core);
    c.unmount(late);
    // Still bound after the late mount ended. Clearing without comparing generations would have
    // dropped the newer App's feed here.
    EXPECT_TRUE(front_end::bound_feed(link));
}

class FeedingApp : public ::testing::Test {
protected:
    // The body runs after all members are initialised, so registry is usable although it is
    // declared last. Filling the seam here puts it in place before any test mounts the feed row.
    FeedingApp() { EXPECT_TRUE(plexus::service::fill<harness::seams::Agents>(app.root, registry)); }
    // The name becomes the session id, which the tests use as the key for subscriptions and for
    // pending entries. A failed creation is recorded and gives a null pointer.
    harness::AgentRef make(std::string name) {
        harness::AgentSpec spec;
        spec.session_id = std::move(name);
        auto created = app.rt.block_on(harness::agent::create(std::move(spec), registry, app.root));
        EXPECT_TRUE(created);
        return created ? *created : nullptr;
    }
    // Takes what is queued without waiting and stops at the first empty receive, so each call
    // returns just what arrived since the previous one.
    std::vector<harness::FeedMessage> drain() {
        std::vector<harness::FeedMessage> out;
        while (auto got = link.events->try_recv()) out.push_back(std::move(*got));
        return out;
    }

    // Declared before app, so the link outlives the App whose rows send into it.
    front_end::FrontEndLink link = front_end::new_front_end_link();
    MountedApp app;
    std::shared_ptr<harness::AgentRegistry> registry = std::make_shared<harness::AgentRegistry>();
};

TEST_F(FeedingApp, SessionFactsOfFollowedAgentsReachTheLinkUntilUnmount) {
    auto watched = make("watched");
    auto other = make("other");
    const plexus::FiberId fiber = app.mount(front_end_feed_row(link), "front-end-feed");
    auto bound = front_end::bound_feed(link);
    ASSERT_TRUE(bound);
    // Only "watched" is subscribed and attached. "other" sits in the same registry and App, so its
    // silence below comes from the missing subscription.
    ASSERT_TRUE(harness::feed::add_subscription(*bound->feed, "watched"));
    harness::feed::attach(*bound->feed, "watched", *watched, registry.get());
    (void)drain();  // the attach's description and status

    // The same fact is committed to both sessions, and exactly one message must come through,
    // carrying the watched name.
    harness::session::commit(*app.app.core, watched->context().realm(), *watched->session(),
                             kernel::session::ev::TurnStart{1});
    harness::session::commit(*app.app.core, other->context().realm(), *other->session(),
                             kernel::session::ev::TurnStart{1});
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<harness::frontend::FeedEvent>(got[0]).name, "watched");

    app.unmount(fiber);
    // The session is still alive and its commit still goes through; what has gone is the row that
    // carried it to the link.
    harness::session::commit(*app.app.core, watched->context().realm(), *watched->session(),
                             kernel::session::ev::TurnStart{2});
    EXPECT_TRUE(drain().empty());
}

TEST_F(FeedingApp, InputNotificationsReachTheLinkOnlyForAgentsItWaitsOn) {
    auto awaited = make("awaited");
    auto other = make("other");
    (void)app.mount(front_end_feed_row(link), "front-end-feed");
    // Added after the mount and still honoured, so the pending map is consulted when an event
    // arrives. The other half of the oneshot pair is dropped at the end of this statement; the
    // test needs just the entry under the session's name.
    link.pending->lock()->emplace("awaited", async::make_oneshot<harness::FeedMessage>().first);

    // Three events, two of them for the awaited agent. Its acceptance becomes TurnStarted with
    // turn 7 and its requeue becomes TurnCancelled, while turn 8 of the other agent is dropped. No
    // drain is needed first, because this test attaches no agent.
    plexus::event::emit(app.root, harness::InputAccepted{"hi", awaited->id(), 7, false});
    plexus::event::emit(app.root, harness::InputAccepted{"hi", other->id(), 8, false});
    plexus::event::emit(app.root, harness::InputRequeued{"later", awaited->id(), 7, true});
    auto got = drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::get<harness::frontend::TurnStarted>(got[0]).turn, 7u);
    EXPECT_TRUE(std::holds_alternative<harness::frontend::TurnCancelled>(got[1]));
}

}  // namespace
}  // namespace quorvel::coding::host_rows::front_end_and_delegated_test
