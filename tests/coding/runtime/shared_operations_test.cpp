// Operations the runtime's handlers share: the mode switches, the MCP reconnect handle, the session
// log and in-memory snapshot, the binding's identity and errors, the live provider's label and the
// configuration's change key.
#include "coding/runtime/shared_operations.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "base/async/runtime.hpp"
#include "base/temp_dir.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/store_error.hpp"
#include "coding/on_harness/assembly_fixture.hpp"
#include "coding/runtime/agent_stop.hpp"
#include "coding/runtime/mcp_reconnect.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/session_log.hpp"
#include "coding/runtime/session_mode.hpp"

namespace quorvel::coding::runtime {
namespace {

// A runtime state without parts, built over a fresh set of channels, for operations that take a
// `RuntimeState`. Each test then fills in only the fields that its operation reads, so a case such
// as "no parts" is simply the state as constructed.
struct SharedOpsState {
    SharedOpsState() : channels(new_runtime_channels()), state(std::move(channels.runtime), wakeups()) {}
    // Only the receiving half is kept. The sender dies with the temporary pair, so no wakeup can
    // ever arrive through this receiver.
    static async::Receiver<WakeupRequest> wakeups() { return async::make_unbounded_channel<WakeupRequest>().second; }

    // Must stay declared before `state`: members are initialised in declaration order, and `state`
    // moves `channels.runtime` out of this one.
    RuntimeChannels channels;
    RuntimeState state;
};

// A plain copy of the three switches, so that one comparison checks them together and a failure
// shows a switch that is wrongly on as well as one wrongly off.
struct ModeFlags {
    bool plan = false;
    bool automatic = false;
    bool accept_edits = false;
    bool operator==(const ModeFlags&) const = default;
};

// The result is filled by position, so the loads must keep the field order of `ModeFlags`: plan,
// automatic, accept edits.
ModeFlags mode_flags_of(const parts::RuntimeParts& parts) {
    return {parts.plan_mode->load(), parts.auto_mode->load(), parts.accept_edits_mode->load()};
}

TEST(SharedOperations, EachModeHasItsNameAndTurnsOnOnlyItsOwnSwitch) {
    struct Case {
        std::uint8_t byte;
        std::string_view name;
        ModeFlags flags;
    };
    // The bytes do not follow the order of the flags: byte 1 is accept-edits, the third flag, and
    // byte 3 is plan, the first. Byte 0 leaves all three off.
    const Case cases[] = {
        {0, "build", {false, false, false}},
        {1, "accept-edits", {false, false, true}},
        {2, "auto", {false, true, false}},
        {3, "plan", {true, false, false}},
    };
    for (const Case& c : cases) {
        const std::optional<SessionMode> mode = session_mode_from_byte(c.byte);
        // The cast makes a failure print a number, since a `std::uint8_t` would be streamed as a
        // character.
        ASSERT_TRUE(mode) << int(c.byte);
        EXPECT_EQ(mode_name(*mode), c.name);
        // Every switch starts on, so a switch the mode leaves on would show.
        parts::RuntimeParts parts;
        parts.plan_mode->store(true);
        parts.auto_mode->store(true);
        parts.accept_edits_mode->store(true);
        set_mode_flags(parts, *mode);
        EXPECT_EQ(mode_flags_of(parts), c.flags) << c.name;
    }
    // 4 is the first byte after the known modes. It must give no mode rather than fall back to one
    // of them.
    EXPECT_FALSE(session_mode_from_byte(4));
}

// A registry handle that is never looked into: the registry's type has no definition here.
std::shared_ptr<parts::McpRegistry> opaque_registry() {
    // The static `int` supplies a real address and an owner. The aliasing constructor shares the
    // `int`'s reference count while pointing at a registry type, so no destructor of that type is
    // needed, and every call returns the same address.
    static const auto owner = std::make_shared<int>(0);
    return std::shared_ptr<parts::McpRegistry>(owner, reinterpret_cast<parts::McpRegistry*>(owner.get()));
}

TEST(SharedOperations, AReconnectNeedsFinishedDiscoveryAndARegistry) {
    struct Case {
        const char* name;
        bool with_parts;
        bool with_registry;
        bool discovery_finished;
        std::optional<std::string_view> refusal;
    };
    // Unfinished discovery is reported ahead of a missing registry: with both true, the refusal is
    // `kMcpDiscoveryRunning`. Without parts there is no discovery to ask about, so the answer is
    // `kMcpNotEnabled`.
    const Case cases[] = {
        {"no parts", false, false, true, kMcpNotEnabled},
        {"no registry", true, false, true, kMcpNotEnabled},
        {"discovery running with a registry", true, true, false, kMcpDiscoveryRunning},
        {"discovery running without a registry", true, false, false, kMcpDiscoveryRunning},
        {"ready", true, true, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SharedOpsState s;
        if (c.with_parts) {
            s.state.parts.emplace();
            if (c.with_registry) s.state.parts->mcp.registry = opaque_registry();
            // The watch starts with the row's value. Its sender goes into the parts, and the
            // receiver is dropped at the end of this block because the value is read through the
            // sender's side.
            auto [status, unused] = async::make_watch<bool>(c.discovery_finished);
            s.state.parts->mcp_status = std::make_shared<async::WatchSender<bool>>(std::move(status));
        }
        auto handle = mcp_reconnect_handle(s.state);
        if (c.refusal) {
            ASSERT_FALSE(handle) << c.name;
            EXPECT_EQ(handle.error(), *c.refusal) << c.name;
        } else {
            ASSERT_TRUE(handle) << c.name;
            // These compare pointers: the handle has to refer to the state's own registry and
            // status, not to copies that would miss later changes.
            EXPECT_EQ(handle->registry, s.state.parts->mcp.registry);
            EXPECT_EQ(handle->discovery_status, s.state.parts->mcp_status);
        }
    }
}

// A project's sessions folder with one native session of two events.
struct StoredSession {
    StoredSession() {
        store->dir = home.path() / "bucket";
        std::filesystem::create_directories(store->dir);
        // Creating the session requires its lease, so the lease comes first. It is a local, so it
        // does not outlast the constructor. The same id must go into the lease, the header and the
        // meta.
        auto lease = capabilities::session::acquire_lease(store->dir, id).value();
        kernel::session::SessionHeader header;
        header.id = id;
        header.created_at = 1;
        capabilities::session::SessionMeta meta;
        meta.v = 1;
        meta.id = id;
        meta.name = "stored";
        meta.owner = capabilities::session::StorageOwner::Native;
        meta.working_dir = "/work/stored";
        meta.created_at = 1;
        meta.updated_at = 2;
        // The second record's sequence number, 2, is what the session log test reads back.
        const std::vector<kernel::session::EventRecord> records{
            {kernel::session::ev::TurnStart{1}, 1, 10},
            {kernel::session::ev::TurnStart{2}, 2, 20},
        };
        auto created = capabilities::session::create_event_session(store->dir, *lease, header, meta, records);
        // `EXPECT_TRUE` is used because the `ASSERT_` macros return from the function, which a
        // constructor does not allow.
        EXPECT_TRUE(created) << created.error().to_string();
    }
    // Gives the parts both the id and the store. Without this call the parts describe a runtime
    // that has no stored session.
    void bind(parts::RuntimeParts& parts) const {
        parts.session.session_id = id;
        parts.session.session_store = store;
    }

    quorvel::testing_support::TempDir home;
    std::shared_ptr<parts::SessionStore> store = std::make_shared<parts::SessionStore>();
    std::string id = "0190aaaa-0000-7000-8000-000000000001";
};

TEST(SharedOperations, TheSessionLogComesFromANativeStoredSessionOnly) {
    // The order counts: `>= Setup::Native` below selects the setups with a bound session, so a
    // setup without one has to stand before `Native`.
    enum class Setup { NoParts, Ephemeral, Native, Legacy, Corrupt };
    struct Case {
        const char* name;
        Setup setup;
        std::optional<RuntimeError::Kind> error;
    };
    const Case cases[] = {
        {"no parts", Setup::NoParts, RuntimeError::Kind::Unavailable},
        {"no session", Setup::Ephemeral, RuntimeError::Kind::Unavailable},
        {"native layout", Setup::Native, std::nullopt},
        {"legacy layout", Setup::Legacy, RuntimeError::Kind::Unavailable},
        {"unreadable log", Setup::Corrupt, RuntimeError::Kind::ReconfigureFailed},
    };
    for (const Case& c : cases) {
        StoredSession stored;
        SharedOpsState s;
        if (c.setup != Setup::NoParts) s.state.parts.emplace();
        if (c.setup >= Setup::Native) stored.bind(*s.state.parts);
        // Without its index the session no longer counts as native, even though its event log is
        // still there, so the log is unavailable rather than unreadable.
        if (c.setup == Setup::Legacy) std::filesystem::remove(stored.store->dir / (stored.id + ".index"));
        // The index stays in place here, so the read gets as far as the log itself and fails on
        // its content, which gives the other error kind.
        if (c.setup == Setup::Corrupt)
            quorvel::testing_support::write_plain(stored.store->dir / (stored.id + ".events"), "not a log line\n");
        async::Runtime runtime;
        auto log = runtime.block_on(read_session_log(s.state));
        if (!c.error) {
            ASSERT_TRUE(log) << c.name << ": " << log.error().debug();
            ASSERT_EQ(log->size(), 2U) << c.name;
            EXPECT_EQ((*log)[1].seq, 2U);
            continue;
        }
        ASSERT_FALSE(log) << c.name;
        EXPECT_EQ(log.error().kind(), *c.error) << c.name;
        if (c.setup == Setup::Corrupt) {
            // Only the opening words are fixed; what follows them depends on the underlying read
            // error.
            EXPECT_TRUE(log.error().text().starts_with(kSessionLogUnreadable)) << log.error().text();
        }
    }
}

kernel::Message said(std::string text) {
    kernel::Message message;
    message.text = std::move(text);
    return message;
}

// The replacement needs both conditions: no session id and a snapshot in the outcome. If either is
// missing, the earlier in-memory snapshot has to survive unchanged.
TEST(SharedOperations, OnlyARuntimeWithoutASessionTakesTheStoppedConversationAsItsSnapshot) {
    struct Case {
        const char* name;
        bool with_session;
        bool with_snapshot;
        bool replaced;
    };
    const Case cases[] = {
        {"no session, a snapshot", false, true, true},
        {"stored session, a snapshot", true, true, false},
        {"no session, no snapshot", false, false, false},
    };
    for (const Case& c : cases) {
        parts::SessionBinding binding;
        if (c.with_session) binding.session_id = "s-1";
        StopOutcome outcome;
        if (c.with_snapshot) {
            // The outcome carries a `TranscriptView` while the memory is a `SessionSnapshot`, so
            // the operation has to carry the messages over into a new object.
            auto view = std::make_shared<harness::frontend::TranscriptView>();
            view->messages.push_back(said("after the stop"));
            outcome.snapshot = view;
        }
        auto before = std::make_shared<kernel::SessionSnapshot>();
        before->messages.push_back(said("before"));
        // The pointee is const, so the operation can only replace the snapshot by repointing
        // `memory`, which it receives by reference.
        std::shared_ptr<const kernel::SessionSnapshot> memory = before;
        refresh_memory_snapshot(binding, outcome, memory);
        ASSERT_TRUE(memory) << c.name;
        // One message in every case: a replacement takes the place of the old conversation and is
        // not appended to it.
        ASSERT_EQ(memory->messages.size(), 1U) << c.name;
        EXPECT_EQ(memory->messages[0].text, c.replaced ? "after the stop" : "before") << c.name;
    }
}

TEST(SharedOperations, TheBindingNamesTheWorkingDirectorySessionAndGivenGeneration) {
    SharedOpsState s;
    s.state.config.settings.working_dir = "/work/project";
    // Differs from both generations passed below, so an identity built from the state's own
    // generation would show up as 2.
    s.state.generation = 2;
    // The extra parentheses keep the commas inside the braces from being read as macro arguments.
    // With no parts the session id is absent, not an empty string.
    EXPECT_EQ(binding_identity(7, s.state), (RuntimeBinding{"/work/project", std::nullopt, 7}));
    s.state.parts.emplace();
    s.state.parts->session.session_id = "s-9";
    EXPECT_EQ(binding_identity(3, s.state), (RuntimeBinding{"/work/project", std::string("s-9"), 3}));
}

TEST(SharedOperations, ABindingFailureKeepsTheSessionInUseRefusalApart) {
    namespace cs = capabilities::session;
    const Error in_use = cs::into_io_error(cs::store_err::SessionInUse{"s-held", "/sessions/s-held.lock"});
    EXPECT_EQ(binding_error(in_use), RuntimeError::session_in_use("s-held"));
    // Adding context changes the error's text but must not hide its typed cause: the id `s-held`
    // still has to be found underneath.
    Error wrapped = in_use;
    wrapped.context("opening the session");
    EXPECT_EQ(binding_error(wrapped), RuntimeError::session_in_use("s-held"));

    const Error other = cs::into_io_error(cs::store_err::NotFound{"/sessions/gone.index"});
    // Any other store error keeps its whole text, under the general reconfigure failure.
    EXPECT_EQ(binding_error(other), RuntimeError::reconfigure_failed(other.to_string()));
    const Error plain("disk full");
    EXPECT_EQ(binding_error(plain), RuntimeError::reconfigure_failed("disk full"));
}

TEST(SharedOperations, TheLabelSourceIsTheModelOfTheProviderInTheSlot) {
    using Slot = Guarded<std::optional<std::shared_ptr<capabilities::provider::Provider>>>;
    EXPECT_EQ(label_source_text(nullptr), std::nullopt);
    auto slot = std::make_shared<Slot>("slot poisoned");
    EXPECT_EQ(label_source_text(slot), std::nullopt);
    *slot->lock() = nullptr;
    // Assigning `nullptr` engages the optional with a null provider, which differs from the empty
    // optional checked before. Both must give no label. The lock is a temporary, released before
    // the slot is read again.
    EXPECT_EQ(label_source_text(slot), std::nullopt);
    *slot->lock() = on_harness::test::named_provider("model-b");
    EXPECT_EQ(label_source_text(slot), std::optional<std::string>("model-b"));
}

TEST(SharedOperations, TheConfigurationKeyTellsChangesApartWithoutCarryingTheKey) {
    const std::string key = "sk-shared-ops-4f1d9c";
    config::Config first;
    config::ProviderConfig provider;
    provider.type = "openai";
    provider.model = "m-1";
    provider.api_key = config::Secret(key);
    first.providers["main"] = provider;
    // The copies are taken once `first` is complete, so each later variant differs from it in
    // exactly one field.
    config::Config same = first;
    config::Config other_key = first;
    other_key.providers["main"].api_key = config::Secret("sk-other");
    config::Config other_model = first;
    other_model.providers["main"].model = "m-2";

    const auto a = config_json(first);
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_EQ(*a, *config_json(same));
    // Together with the last check this sets the rule: a different API key must change the text,
    // yet the key itself must not appear in it.
    EXPECT_NE(*a, *config_json(other_key));
    EXPECT_NE(*a, *config_json(other_model));
    EXPECT_EQ(a->find(key), std::string::npos);
}

}  // namespace
}  // namespace quorvel::coding::runtime
