// The session rows of an assembled tree take the runtime's session binding: the store row only
// under a store and a lease, the native row always, one notice slot the runtime can show.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "assembly_fixture.hpp"
#include "base/async/runtime.hpp"
#include "capabilities/session/context_block.hpp"
#include "capabilities/session/turn_checkpoint_hook.hpp"
#include "coding/host_rows/hook_registry.hpp"
#include "coding/parts/workspace_stores.hpp"
#include "coding/on_harness/row_catalogue.hpp"
#include "coding/parts/session_binding.hpp"
#include "plexus/registry.hpp"

namespace quorvel::coding::on_harness::test {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::ScratchDir;

// Each test fills in.parts.session, through bind() or by hand, and passes the tree inputs to
// assemble(). It then reads the host row bindings that come out. Two tests also call
// resolve_tree() to see which plugin stands behind an entry and whether that entry is disabled.
// Nothing is mounted here, so the tests check how rows are wired and not how they run.
class SessionRowsWiring : public ::testing::Test {
protected:
    ScratchDir scratch;
    TreeInputs in;

    // Only the working directory is created on disk; the home is just a path under the scratch
    // directory. The session is left unset, because each test chooses its own before it calls
    // assemble().
    void SetUp() override {
        in.working_dir = scratch / "wd";
        in.home = scratch / "home";
        fs::create_directories(in.working_dir);
        in.host_layer = builtin_host_layer();
    }

    // Runs the asynchronous bind_session to its end on a runtime that lives only for this call. A
    // failed bind is recorded as a non-fatal failure and yields an empty binding, so the test
    // carries on until one of its own checks stops it.
    parts::SessionBinding bind(parts::SessionChoice choice) {
        parts::SessionBindingRequest request;
        request.choice = std::move(choice);
        request.working_dir = in.working_dir;
        request.product_dirs.user_data_dir = in.home;
        // The session context gets a home of its own under the scratch directory, apart from
        // in.home, which the request uses as its user data directory.
        request.session_context =
            std::make_shared<capabilities::session::context::SessionContext>(in.working_dir, scratch / "user-home");
        async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
        auto bound = runtime.block_on(parts::bind_session(std::move(request)));
        EXPECT_TRUE(bound) << bound.error().message();
        return bound ? std::move(*bound) : parts::SessionBinding{};
    }

    // The plugins the built-in catalogue registers for these bindings.
    static bool catalogue_has(const HostBindings& bindings, const std::string& name) {
        // The registry starts empty on each call, and the table and models arguments are fixed at
        // null and false. Two calls can therefore differ only through the bindings passed in.
        plexus::PluginRegistry registry;
        builtin_catalogue()(registry, bindings, nullptr, false);
        return registry.plugins.contains(name);
    }
};

TEST_F(SessionRowsWiring, ANewSessionInAStoreMountsBothRowsOnTheBindingsIdAndLease) {
    in.parts.session = bind({parts::SessionChoice::New{}});
    const parts::SessionBinding& session = in.parts.session;
    // All three are checked before anything else because the lines below dereference the id and
    // the store, and a missing lease would make the lease comparisons meaningless.
    ASSERT_TRUE(session.session_id && session.session_store && session.event_session);

    auto bindings = assemble(in);
    ASSERT_TRUE(bindings) << bindings.error().message();
    const HostRowBindings& host = (*bindings)->host;
    ASSERT_TRUE(host.session_store.has_value());
    EXPECT_EQ(host.session_store->session_id, *session.session_id);
    EXPECT_EQ(host.session_store->store_dir, session.session_store->dir);
    EXPECT_EQ(host.session_store->lease, session.event_session) << "the runtime's own lease, not a second one";
    ASSERT_NE((*bindings)->session_notices, nullptr);
    // The null check above matters here: without it two null slots would compare equal and the
    // test would pass with no slot at all.
    EXPECT_EQ(host.session_store->notices, (*bindings)->session_notices) << "one slot the runtime shows";

    ASSERT_TRUE(host.session_native.has_value());
    EXPECT_EQ(host.session_native->session_id, session.session_id);
    EXPECT_EQ(host.session_native->store, session.session_store);
    EXPECT_FALSE(host.session_native->resume);
    EXPECT_FALSE(host.session_native->history) << "the store replays the history";
    // The first star unwraps the result of assemble() and the second the pointer it holds, which
    // gives catalogue_has the bindings themselves.
    EXPECT_TRUE(catalogue_has(**bindings, "session-store"));
    ASSERT_NE(host.native_session, nullptr);
    EXPECT_EQ(host.native_session->session_id, *session.session_id);
    EXPECT_EQ(host.native_session->store_dir, session.session_store->dir);
    EXPECT_EQ(host.native_session->lease, session.event_session);
    EXPECT_EQ(host.native_session->slots, session.write_slots) << "the slots the runtime takes";
    EXPECT_TRUE(catalogue_has(**bindings, "native-compaction-checkpoint"));

    auto app = resolve_tree(in);
    ASSERT_TRUE(app) << app.error().message();
    // The entry keeps its id while its plugin changes: with a store and a lease,
    // session-persistence-jsonl is served by session-store.
    const plexus::RowEntry* persistence = find_entry(*app, "session-persistence-jsonl");
    ASSERT_NE(persistence, nullptr);
    EXPECT_EQ(persistence->plugin, "session-store");
    EXPECT_FALSE(persistence->disabled);
    ASSERT_NE(find_entry(*app, "session"), nullptr);
    EXPECT_EQ(find_entry(*app, "session")->plugin, "session-native");
    const plexus::RowEntry* checkpoint = find_entry(*app, "native-compaction-checkpoint");
    ASSERT_NE(checkpoint, nullptr);
    EXPECT_FALSE(checkpoint->disabled);
}

// The counterpart of the test above: without a store the same entry stays in the tree, but with
// its own plugin and disabled, while the session entry is still served by session-native.
TEST_F(SessionRowsWiring, AnEphemeralStartKeepsNoLogButTheNativeRowStays) {
    in.parts.session = bind({parts::SessionChoice::Ephemeral{}});
    auto bindings = assemble(in);
    ASSERT_TRUE(bindings) << bindings.error().message();
    const HostRowBindings& host = (*bindings)->host;
    EXPECT_FALSE(host.session_store.has_value());
    EXPECT_FALSE(catalogue_has(**bindings, "session-store"));
    EXPECT_FALSE(catalogue_has(**bindings, "native-compaction-checkpoint")) << "nothing is stored to keep in step";
    ASSERT_TRUE(host.session_native.has_value());
    // The native row is bound here without an id or a store, so code that reads this binding must
    // accept both as absent.
    EXPECT_FALSE(host.session_native->session_id);
    EXPECT_EQ(host.session_native->store, nullptr);

    auto app = resolve_tree(in);
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_EQ(find_entry(*app, "session-persistence-jsonl")->plugin, "session-persistence-jsonl");
    EXPECT_TRUE(find_entry(*app, "session-persistence-jsonl")->disabled);
    EXPECT_EQ(find_entry(*app, "session")->plugin, "session-native");
}

TEST_F(SessionRowsWiring, TheStoreRowNeedsBothAStoreAndALease) {
    // A loaded conversation without a store is carried by the native row itself.
    parts::SessionBinding no_store;
    // An id and a loaded conversation, but neither store nor lease. The turn counter of 3 is a
    // marker: finding 3 again in the native row's history shows that the loaded snapshot was
    // carried over, and resume is set with it.
    no_store.session_id = "s-1";
    capabilities::session::OpenedSession opened;
    opened.session.snapshot.turn_counter = 3;
    no_store.loaded_session = opened;
    in.parts.session = no_store;
    auto bindings = assemble(in);
    ASSERT_TRUE(bindings) << bindings.error().message();
    EXPECT_FALSE((*bindings)->host.session_store.has_value());
    ASSERT_TRUE((*bindings)->host.session_native->history.has_value());
    EXPECT_EQ((*bindings)->host.session_native->history->turn_counter, 3U);
    EXPECT_TRUE((*bindings)->host.session_native->resume);

    // The other half of the condition: a store is present but event_session is left unset. The
    // store row must stay unbound, while the native row still receives the id s-2.
    parts::SessionBinding no_lease;
    no_lease.session_id = "s-2";
    no_lease.session_store = parts::session_store_for(in.working_dir, {});
    in.parts.session = no_lease;
    bindings = assemble(in);
    ASSERT_TRUE(bindings) << bindings.error().message();
    EXPECT_FALSE((*bindings)->host.session_store.has_value());
    EXPECT_EQ((*bindings)->host.session_native->session_id, "s-2");
}

TEST_F(SessionRowsWiring, TheTurnCheckpointHookWarnsInTheSlotTheRuntimePublishes) {
    in.parts.session = bind({parts::SessionChoice::New{}});
    // This is the only test of the fixture that supplies workspace stores before assembling and
    // then looks up a hook by name.
    in.parts.workspace_stores = std::make_shared<parts::WorkspaceStores>();
    auto bindings = assemble(in);
    ASSERT_TRUE(bindings) << bindings.error().message();
    ASSERT_NE((*bindings)->host.hooks, nullptr);
    // The cast gives null both when no hook has that name and when the hook is of another type, so
    // the one assertion below covers both cases.
    auto hook = std::dynamic_pointer_cast<capabilities::session::snapshot::TurnCheckpointHook>(
        (*bindings)->host.hooks->find("turn-checkpoint"));
    ASSERT_NE(hook, nullptr);
    ASSERT_NE(in.parts.session.write_slots, nullptr);
    // The hook must hold the same slot as the binding's write_slots; a warning left in a different
    // slot would not reach the one the runtime publishes.
    EXPECT_EQ(hook->binding().warning_slot, in.parts.session.write_slots->checkpoint);
}

TEST_F(SessionRowsWiring, AConversationTheRuntimeHoldsIsTheHistoryOnlyWhereNoStoreReplaysIt) {
    auto message = [](std::string text) {
        kernel::Message m;
        m.text = std::move(text);
        return m;
    };
    // Two conversations with different text, "loaded" and "held", let the check tell which one
    // became the history. When both are given and there is no store, the live one wins over the
    // loaded one.
    capabilities::session::OpenedSession loaded;
    loaded.session.snapshot.messages = {message("loaded")};
    kernel::SessionSnapshot held_snapshot;
    held_snapshot.messages = {message("held")};
    auto held = std::make_shared<const kernel::SessionSnapshot>(held_snapshot);

    in.parts.session = parts::SessionBinding{};
    in.parts.session.loaded_session = loaded;
    in.parts.session.live_conversation = held;
    auto ephemeral = assemble(in);
    ASSERT_TRUE(ephemeral) << ephemeral.error().message();
    ASSERT_TRUE((*ephemeral)->host.session_native->history.has_value());
    EXPECT_EQ((*ephemeral)->host.session_native->history->messages, held_snapshot.messages);

    // Assigning a new binding drops the loaded conversation and the earlier live one, so the live
    // one is set again. The same held conversation now yields no history, and the store is what
    // makes the difference.
    in.parts.session = bind({parts::SessionChoice::New{}});
    in.parts.session.live_conversation = held;
    auto stored = assemble(in);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_FALSE((*stored)->host.session_native->history) << "the store replays the history";
}

}  // namespace
}  // namespace quorvel::coding::on_harness::test
