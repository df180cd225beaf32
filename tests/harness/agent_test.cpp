// Agents: creation, resume, seeds over a stored log, refusal, delivery, inbox, status and cancel.
#include "harness/agent.hpp"

#include <regex>
#include <set>

#include "capabilities/world/fs_seam.hpp"
#include "fixture.hpp"
#include "harness/detail/agent_access.hpp"
#include "harness/events.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;

// The store starts unmounted and nothing is recorded until a test calls mount_persistence() or
// watch(). A check on statuses or inbox_changes therefore means something only after watch(),
// because without it both keep their initial empty and zero values.
class AgentTest : public HarnessFixture {
protected:
    std::shared_ptr<FakePersistence> persistence = std::make_shared<FakePersistence>();
    void mount_persistence() {
        // A failed ASSERT here returns from this helper only, so the calling test still runs its
        // remaining lines with the failure already recorded.
        ASSERT_TRUE(plexus::service::fill<plexus::seams::SessionPersistenceSeam>(root, persistence));
    }
    std::vector<std::string> statuses;
    int inbox_changes = 0;
    // Declared after statuses and inbox_changes, so it is destroyed before them. The handlers
    // behind these tickets capture this and write to both members.
    plexus::LedgerTickets tickets;
    void watch() {
        // Each status change is stored as "session:status", for example "a:Working", so one vector
        // can check order and agent together.
        tickets.push(plexus::event::on<AgentStatusChanged>(root, [this](const AgentStatusChanged& e) {
            statuses.push_back(e.note.session_id + ":" + std::string(agent_status_name(e.note.status)));
        }));
        tickets.push(plexus::event::on<InboxChanged>(root, [this](const InboxChanged&) { ++inbox_changes; }));
    }
};

TEST_F(AgentTest, SiblingsGetIdsAndOwnSessionsSeams) {
    auto a = make("a");
    auto b = make("b");
    EXPECT_EQ(a->id(), 1u);
    EXPECT_EQ(b->id(), 2u);
    // Each agent gets a realm of its own directly under the root. A session is found from its
    // agent's realm and does not show through to the root, which is why the root lookup below
    // gives null.
    EXPECT_NE(a->context().realm(), b->context().realm());
    EXPECT_EQ(plexus::realm_parent(*core.realms, a->context().realm()), plexus::kRootRealm);
    EXPECT_EQ(service::lookup_realm_session(core, a->context().realm()), a->session());
    EXPECT_EQ(service::lookup_realm_session(core, b->context().realm()), b->session());
    EXPECT_EQ(service::lookup_realm_session(core, plexus::kRootRealm), nullptr);
    EXPECT_EQ(agent::find_by_name(core, plexus::kRootRealm, "b"), b);
    EXPECT_EQ(agent::registry_list(*registry).size(), 2u);

    // The test's own reference keeps the removed agent alive, so its id and realm can still be
    // used to check that the name, the session and the registry entry are gone. Removing the same
    // id again yields null.
    ASSERT_EQ(agent::remove(*registry, a->id()), a);
    EXPECT_EQ(agent::find_by_name(core, plexus::kRootRealm, "a"), nullptr);
    EXPECT_EQ(service::lookup_realm_session(core, a->context().realm()), nullptr);  // its world is withdrawn
    EXPECT_EQ(agent::remove(*registry, a->id()), nullptr);
}

// A resume that cannot read a store has to fail rather than start with an empty log, and the
// failed agent must not stay in the registry.
TEST_F(AgentTest, ResumeWithoutPersistenceFails) {
    AgentSpec spec;
    spec.session_id = "x";
    spec.resume = true;
    auto created = create(std::move(spec));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().to_string(), "resume: no `session-persistence` is mounted");
    EXPECT_TRUE(agent::registry_list(*registry).empty());
}

TEST_F(AgentTest, ResumeRebuildsTheLogFromTheStore) {
    mount_persistence();
    // The start carries turn 1 and the end carries turn 3, so the turn() check below would fail if
    // the counter were restored from the start alone.
    persistence->stored["s1"] = {record(1, ev::TurnStart{1}), record(2, ev::UserMessage{1, "hi", {}}),
                                 record(3, ev::TurnEnd{3, kernel::StopReason::Stopped, std::nullopt})};
    AgentSpec spec;
    spec.session_id = "s1";
    spec.resume = true;
    auto created = create(std::move(spec));
    ASSERT_TRUE(created);
    const AgentRef& a = *created;
    EXPECT_EQ(a->inherited(), 3u);
    EXPECT_EQ(session::log_len(*a->session()), 3u);
    EXPECT_EQ(a->session()->turn(), 3u);
    // Numbering continues after the three inherited records, so the first new event gets seq 4.
    EXPECT_EQ(commit(a, ev::TurnStart{4}), 4u);

    // The store now fails on reading. Resume passes that error on unchanged, and the registry
    // still holds just the first agent.
    persistence->records_error = Error("disk gone");
    AgentSpec again;
    again.session_id = "s2";
    again.resume = true;
    auto failed = create(std::move(again));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "disk gone");
    EXPECT_EQ(agent::registry_list(*registry).size(), 1u);
}

TEST_F(AgentTest, SeedsFollowTheStoredLog) {
    mount_persistence();
    // Ten stored records occupy seqs 1 to 10, so seeds numbered from 1 have to move up by 10 to
    // stay clear of them.
    for (std::uint64_t i = 1; i <= 10; ++i) persistence->stored["p"].push_back(record(i, ev::TurnStart{1}));
    AgentSpec spec;
    spec.session_id = "p";
    spec.persist = true;
    // Seqs inside the payloads must move with the records they point to: the rewritten texts 1 and
    // 2 become 11 and 12. In Compacted the second value is the end of the range and the last one
    // its start, so 3 becomes 13 and 1 becomes 11.
    spec.seeds = {record(1, ev::TurnStart{2}), record(2, ev::MessagesRewritten{2, {{1, "x"}, {2, "y"}}}),
                  record(3, ev::Compacted{2, 3, "sum", 1})};
    auto created = create(std::move(spec));
    ASSERT_TRUE(created);
    auto log = session::log_events(*(*created)->session());
    // Only the seeds are in the live log. Without resume, the stored records count for numbering
    // but are not loaded.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].seq, 11u);
    EXPECT_EQ(log[2].seq, 13u);
    const auto& rewritten = std::get<ev::MessagesRewritten>(log[1].event);
    EXPECT_EQ(rewritten.texts[0].seq, 11u);
    EXPECT_EQ(rewritten.texts[1].seq, 12u);
    const auto& compacted = std::get<ev::Compacted>(log[2].event);
    EXPECT_EQ(compacted.from, 11u);
    EXPECT_EQ(compacted.through, 13u);
}

// Unshifted seeds would be written with seqs the stored log already uses.
TEST_F(AgentTest, UnreadableStoreFailsSeededCreationButAMissingLogDoesNot) {
    mount_persistence();
    AgentSpec spec;
    spec.session_id = "p";
    spec.persist = true;
    spec.seeds = {record(1, ev::TurnStart{1})};

    // not_found means there is nothing to number after, so the seed keeps seq 1 and creation goes
    // on.
    persistence->records_error = Error(ErrorKind::not_found, "no such session");
    // The spec is passed as a copy here, since it is used again below with another session id.
    auto fresh = create(spec);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(session::last_seq(*(*fresh)->session()), 1u);

    // Any records may exist behind this error, so the right offset is unknown and creation has to
    // stop. The message names the session, unlike the bare error that resume returns.
    persistence->records_error = Error(ErrorKind::permission_denied, "permission denied");
    spec.session_id = "q";
    auto failed = create(spec);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "loading the stored log of q: permission denied");
    EXPECT_EQ(agent::find_agent(*registry, "q"), nullptr);
}

TEST_F(AgentTest, RefusedAgentIsRemovedAndItsWorldAnnounced) {
    std::vector<std::string> gone;
    // The handler runs while create() is still in progress, and the agent can already be found by
    // its id at that point. That lets a subscriber veto the agent, and create() then returns the
    // refusal as its own error.
    auto refuse = plexus::event::on<AgentCreated>(root, [&](const AgentCreated& e) {
        if (auto a = agent::registry_get(*registry, e.id)) {
            agent::refuse(*a, Error("log cannot be kept"));
            // The first refusal wins: this second one must not replace the error checked below.
            agent::refuse(*a, Error("second refusal"));
        }
    });
    // The withdrawn world is announced exactly once, even though the agent was refused twice. Both
    // tickets are kept in locals so the subscriptions last through create().
    auto world = plexus::event::on<AgentWorldChanged>(root, [&](const AgentWorldChanged& e) { gone.push_back(e.note.session_id); });
    AgentSpec spec;
    spec.session_id = "r";
    auto created = create(std::move(spec));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().to_string(), "log cannot be kept");
    EXPECT_EQ(agent::find_agent(*registry, "r"), nullptr);
    EXPECT_EQ(gone, std::vector<std::string>{"r"});
}

TEST_F(AgentTest, FailedInitHookWithdrawsWhatCreationRegistered) {
    plexus::RealmId realm = 0;
    AgentSpec spec;
    spec.session_id = "h";
    spec.init = [&](const plexus::Context& ctx) -> Result<std::vector<plexus::LedgerTicket>> {
        // A failed create() returns no agent, so the realm is saved here to look up afterwards
        // whether its session was withdrawn.
        realm = ctx.realm();
        return Error("hook failed");
    };
    auto created = create(std::move(spec));
    ASSERT_FALSE(created);
    EXPECT_EQ(service::lookup_realm_session(core, realm), nullptr);
    EXPECT_TRUE(agent::registry_list(*registry).empty());
}

TEST_F(AgentTest, WorkingDirectoryGivesTheAgentsRealmItsOwnWorld) {
    AgentSpec spec;
    spec.session_id = "d";
    spec.working_dir = "/tmp";
    auto created = create(std::move(spec));
    ASSERT_TRUE(created) << created.error().to_string();
    // The file system belongs to the agent's realm alone: neither the root nor an agent made
    // without a working directory can see it.
    auto fs = plexus::service::lookup<plexus::seams::Fs>((*created)->context());
    ASSERT_TRUE(fs && fs->backend());
    EXPECT_EQ(fs->backend()->root(), "/tmp");
    EXPECT_EQ(plexus::service::lookup<plexus::seams::Fs>(root), nullptr);
    EXPECT_EQ(plexus::service::lookup<plexus::seams::Fs>(make("plain")->context()), nullptr);

    plexus::RealmId realm = 0;
    AgentSpec failing;
    failing.session_id = "w";
    failing.working_dir = "/nowhere";
    failing.init = [&](const plexus::Context& ctx) -> Result<std::vector<plexus::LedgerTicket>> {
        realm = ctx.realm();
        return std::vector<plexus::LedgerTicket>{};
    };
    // This factory always fails, which brings creation down at the world step. The realm variable
    // keeps its 0 unless the hook runs, so it shows which of the two comes first.
    WorldFactory broken = [](const std::filesystem::path& dir) -> Result<std::shared_ptr<plexus::World>> {
        return Error("no world at " + dir.string());
    };
    // Calls agent::create directly because the factory has to be handed in.
    auto refused = run_async(agent::create(std::move(failing), registry, root, broken));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "no world at /nowhere");
    EXPECT_EQ(realm, 0u) << "creation stops before the hook";
    EXPECT_EQ(agent::find_agent(*registry, "w"), nullptr);
}

TEST_F(AgentTest, DeliveryCommitsWhenIdleAndQueuesWhenWorking) {
    watch();
    auto a = make("a");
    // An idle agent gets the text straight into its log, so the inbox stays empty and no
    // InboxChanged is published.
    agent::deliver(*a, "note", InjectionOrigin::simple(InjectionOrigin::Kind::Reminder));
    EXPECT_EQ(session::log_len(*a->session()), 1u);
    EXPECT_TRUE(AgentAccess::inbox(*a).lock()->empty());
    EXPECT_EQ(inbox_changes, 0);

    agent::set_status(*a, AgentStatus::Working);
    agent::deliver(*a, "later", InjectionOrigin::simple(InjectionOrigin::Kind::Reminder));
    EXPECT_EQ(session::log_len(*a->session()), 1u);
    EXPECT_EQ(inbox_changes, 1);
    // A queued delivery alone does not count as pending; the message sent next does. Both publish
    // an inbox change, hence the count of 2.
    EXPECT_FALSE(agent::inbox_has_pending(*a));
    agent::send(*a, "hello");
    EXPECT_TRUE(agent::inbox_has_pending(*a));
    EXPECT_EQ(inbox_changes, 2);
}

TEST_F(AgentTest, StatusChangesArePublishedOnce) {
    watch();
    auto a = make("a");
    // The agent is already idle, so setting Idle again publishes nothing. Cancelling or
    // interrupting an idle agent likewise leaves no flag behind that could stop later work.
    agent::set_status(*a, AgentStatus::Idle);
    EXPECT_FALSE(agent::cancel(*a));
    EXPECT_FALSE(agent::is_cancelled(*a));
    agent::interrupt(*a);
    EXPECT_FALSE(AgentAccess::cancel_requested(*a).load());
    EXPECT_TRUE(statuses.empty());

    agent::set_status(*a, AgentStatus::Working);
    agent::set_status(*a, AgentStatus::Working);
    agent::interrupt(*a);
    EXPECT_TRUE(AgentAccess::cancel_requested(*a).load());
    EXPECT_TRUE(agent::is_cancelled(*a));
    EXPECT_EQ(agent::status(*a), AgentStatus::Stopping);
    EXPECT_TRUE(agent::cancel(*a));  // fires again, no further status change
    // Resetting clears the cancellation and also returns the agent to Idle, which gives the third
    // and last entry. The repeated Working and the second cancel added none.
    agent::reset_cancel(*a);
    EXPECT_FALSE(agent::is_cancelled(*a));
    EXPECT_EQ(statuses, (std::vector<std::string>{"a:Working", "a:Stopping", "a:Idle"}));
}

// An interruption asked for before a turn marks its agent working is carried out by that turn's
// start, once; one asked for while it works is carried out at once; none reaches a later turn.
TEST_F(AgentTest, InterruptionBeforeTheTurnWorksIsCarriedOutOnce) {
    auto a = make("a");
    agent::interrupt_once_working(*a);
    EXPECT_FALSE(agent::is_cancelled(*a)) << "idle: nothing to interrupt yet";
    // The request made while idle was only remembered. Starting the turn applies it, which moves
    // the agent directly to Stopping.
    agent::begin_turn(*a);
    EXPECT_TRUE(agent::is_cancelled(*a));
    EXPECT_EQ(agent::status(*a), AgentStatus::Stopping);
    EXPECT_TRUE(agent::take_interruption(*a));
    EXPECT_FALSE(agent::take_interruption(*a)) << "answered once";
    agent::reset_cancel(*a);

    agent::begin_turn(*a);
    EXPECT_FALSE(agent::is_cancelled(*a)) << "the next turn starts clean";
    agent::interrupt_once_working(*a);
    EXPECT_TRUE(agent::is_cancelled(*a));
    // Taking the interruption uses it up. The turn begun after the reset below must therefore
    // start without a cancellation.
    EXPECT_TRUE(agent::take_interruption(*a));
    agent::reset_cancel(*a);
    agent::begin_turn(*a);
    EXPECT_FALSE(agent::is_cancelled(*a)) << "the request was taken by the turn it interrupted";

    agent::reset_cancel(*a);
    agent::interrupt_once_working(*a);
    // Same order as the first case, but the request is dropped before a turn begins, so begin_turn
    // finds nothing to apply.
    agent::clear_interruptions(*a);
    agent::begin_turn(*a);
    EXPECT_FALSE(agent::is_cancelled(*a)) << "a turn that ended first clears the request";
}

// A step takes the deliveries at the inbox's front and the message after them; taken entries go
// back ahead of newer input.
TEST_F(AgentTest, StepInputAndRequeue) {
    watch();
    auto a = make("a");
    agent::set_status(*a, AgentStatus::Working);
    agent::queue_delivery(*a, "d1", InjectionOrigin::simple(InjectionOrigin::Kind::Reminder));
    agent::queue_message(*a, InboxMessage{"m1", {}, {}, {}, FromPerson{}});
    agent::queue_delivery(*a, "d2", InjectionOrigin::simple(InjectionOrigin::Kind::Reminder));
    agent::queue_message(*a, InboxMessage{"m2", {}, {}, {}, FromPerson{}});
    auto text = [](const InboxEntry& e) {
        if (const auto* d = std::get_if<Delivery>(&e)) return "d:" + d->text;
        return "m:" + std::get<InboxMessage>(e).text;
    };
    // The parameter is generic so that one helper reads both the taken vector and the inbox's own
    // container.
    auto texts = [&](const auto& entries) {
        std::vector<std::string> out;
        for (const InboxEntry& e : entries) out.push_back(text(e));
        return out;
    };
    // The queue is d1, m1, d2, m2. Taking stops after the first message, so d2 and m2 stay behind.
    std::vector<InboxEntry> taken = agent::take_step_input(*a);
    EXPECT_EQ(texts(taken), (std::vector<std::string>{"d:d1", "m:m1"}));
    agent::queue_message(*a, InboxMessage{"m3", {}, {}, {}, FromPerson{}});
    // Two entries go back but only one change may be published, so the count is compared with its
    // value just before the requeue.
    const int changes = inbox_changes;
    agent::requeue_front(*a, std::move(taken));
    EXPECT_EQ(inbox_changes, changes + 1);
    EXPECT_EQ(texts(*AgentAccess::inbox(*a).lock()),
              (std::vector<std::string>{"d:d1", "m:m1", "d:d2", "m:m2", "m:m3"}));

    std::vector<std::string> late;
    // The argument is a position in the inbox: starting at 1 skips d1 at position 0 and removes
    // only d2, leaving the messages in order. A start past the end, such as 9 below, gives an
    // empty result.
    for (const Delivery& d : agent::take_deliveries_from(*a, 1)) late.push_back(d.text);
    EXPECT_EQ(late, std::vector<std::string>{"d2"});
    EXPECT_EQ(texts(*AgentAccess::inbox(*a).lock()), (std::vector<std::string>{"d:d1", "m:m1", "m:m2", "m:m3"}));
    EXPECT_TRUE(agent::take_deliveries_from(*a, 9).empty());
}

TEST_F(AgentTest, TakeMessagesDeliversPeerTextAndKeepsDeliveries) {
    auto a = make("a");
    auto peer = make("peer");
    agent::set_status(*a, AgentStatus::Working);
    agent::queue_delivery(*a, "kept", InjectionOrigin::simple(InjectionOrigin::Kind::Reminder));
    agent::queue_message(*a, InboxMessage{"from person", {}, "r1", {}, FromPerson{}});
    agent::queue_message(*a, InboxMessage{"from peer", {}, std::nullopt, {}, FromAgent{peer->id()}});
    // No agent here has id 99, so the sender's name falls back to "agent-99" instead of the
    // message being lost.
    agent::queue_message(*a, InboxMessage{"from ghost", {}, "r3", {}, FromAgent{99}});
    agent::queue_message(*a, InboxMessage{"from outside", {}, std::nullopt, {}, FromNamed{"ci"}});
    agent::set_status(*a, AgentStatus::Idle);
    auto targets = agent::take_messages(*a);
    // There is one entry per message in queue order, including an empty one where the message
    // named no target, so positions match the messages taken.
    EXPECT_EQ(targets, (std::vector<std::optional<std::string>>{"r1", std::nullopt, "r3", std::nullopt}));
    auto inbox = AgentAccess::inbox(*a).lock();
    ASSERT_EQ(inbox->size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Delivery>(inbox->front()));
    auto log = session::log_events(*a->session());
    // Four messages were taken but three records written: the person's message is handed back only
    // through its target and is not injected. The delivery queued first stays in the inbox.
    ASSERT_EQ(log.size(), 3u);
    std::vector<std::pair<std::string, bool>> origins;
    for (const auto& r : log) {
        // std::get throws on any other event type, so this also checks that each record is an
        // injection. Only the named sender is marked as outside.
        const auto& injected = std::get<ev::Injected>(r.event);
        origins.emplace_back(injected.origin.from, injected.origin.outside);
    }
    EXPECT_EQ(origins, (std::vector<std::pair<std::string, bool>>{{"peer", false}, {"agent-99", false}, {"ci", true}}));
}

TEST(SessionId, ThreeNumbersWithAFreshCounter) {
    std::set<std::string> counters;
    const std::regex form("([0-9]+)-([0-9]+)-([0-9]+)");
    for (int i = 0; i < 50; ++i) {
        std::string id = agent::new_session_id();
        std::smatch m;
        // The id is kept in a named string because the match results point into it, and
        // regex_match does not accept a temporary. The whole id has to match, not just a part.
        ASSERT_TRUE(std::regex_match(id, m, form)) << id;
        // Only the third number is collected. Fifty distinct values show that it differs on each
        // call, even when ids are made in quick succession.
        counters.insert(m[3]);
    }
    EXPECT_EQ(counters.size(), 50u);
}

}  // namespace
}  // namespace quorvel::harness
