// Following agents through a runner: Attach and Detach of live agents, their children, and the
// replay of finished children's stored sessions.
#include <map>
#include <set>

#include "handle_fixture.hpp"
#include "harness/feed.hpp"
#include "harness/persistence.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;
using kernel::session::MemberHeader;
using kernel::session::SessionHeader;

// Session storage with separate failures for headers and events. A child can thus have a readable
// header, and so be recognised, while its events still fail to load.
class StoredSessions final : public plexus::SessionPersistence {
public:
    std::map<std::string, SessionHeader> headers;
    std::map<std::string, std::vector<LogRecord>> records;
    std::set<std::string> unreadable_headers, unreadable_events;

    async::Task<Result<std::shared_ptr<const capabilities::session::SessionMeta>>> load_meta(std::string) override {
        co_return std::shared_ptr<const capabilities::session::SessionMeta>();
    }
    async::Task<Result<std::vector<LogRecord>>> load_records(std::string id) override {
        // Checked before the lookup, so a name listed here fails whether or not it has records.
        if (unreadable_events.contains(id)) co_return Error("line 3: invalid JSON");
        auto it = records.find(id);
        co_return it == records.end() ? std::vector<LogRecord>{} : it->second;
    }
    async::Task<Result<std::optional<SessionHeader>>> read_header(std::string id) override {
        if (unreadable_headers.contains(id)) co_return Error("header: invalid JSON");
        auto it = headers.find(id);
        // Nothing stored is a success with an empty optional, which callers can tell apart from
        // the error of an unreadable header.
        if (it == headers.end()) co_return std::optional<SessionHeader>();
        co_return std::optional<SessionHeader>(it->second);
    }
};

class HandleFeedTest : public HandleFixture {
protected:
    void SetUp() override {
        HandleFixture::SetUp();
        // The base SetUp comes first because mounting the loop and creating agents build on what
        // it prepares.
        mount_loop({});
        lead = make("lead");
        attach(lead);
    }
    // Turns are numbered from 1, so on a new agent turn and sequence number agree. Several
    // expectations below count on that when they name events by number.
    void commit_turns(const AgentRef& a, int n) {
        for (int i = 0; i < n; ++i) commit(a, ev::TurnStart{static_cast<std::uint64_t>(i + 1)});
    }
    AgentRef lead;
};

TEST_F(HandleFeedTest, AttachingALiveAgentSendsItsDescriptionStatusAndEventsFromTheStart) {
    struct Case {
        // The first sequence number wanted, inclusive: 3 replays event 3 of three. Since numbering
        // starts at 1, both 0 and 1 give the whole log.
        std::uint64_t from;
        Shown replayed;
    };
    const Case cases[] = {
        {0, {"event:x0:1", "event:x0:2", "event:x0:3"}},
        {1, {"event:x1:1", "event:x1:2", "event:x1:3"}},
        {3, {"event:x3:3"}},
        {4, {}},  // beyond the end: nothing until the next commit
    };
    for (const Case& c : cases) {
        // Every case gets an agent of its own, because those from earlier cases stay followed and
        // would mix their events in.
        const std::string name = "x" + std::to_string(c.from);
        auto x = make(name);
        commit_turns(x, 3);
        send(fe::with_run_id("a", fe::Attach{name, c.from}));
        // The order matters: the command is confirmed first, then come the description and the
        // status, and the replayed events follow.
        Shown expected{"done:a", "attached:" + name, "status:" + name + ":Idle"};
        expected.insert(expected.end(), c.replayed.begin(), c.replayed.end());
        EXPECT_EQ(until_sync(), expected) << "from " << c.from;
        // The new event has to arrive exactly once for each starting point, including 4, where the
        // replay was empty.
        commit(x, ev::TurnStart{4});
        EXPECT_EQ(until_sync(), Shown{"event:" + name + ":4"}) << "from " << c.from;
    }
}

TEST_F(HandleFeedTest, ASecondAttachReplacesTheEntryAndDetachStopsFollowing) {
    auto x = make("x");
    commit_turns(x, 3);
    send(fe::Attach{"x", 0});
    EXPECT_EQ(until_sync(), (Shown{"attached:x", "status:x:Idle", "event:x:1", "event:x:2", "event:x:3"}));
    // Starting from 2 sends events 2 and 3 a second time: the new entry brings its own position
    // and does not continue from the old one.
    send(fe::with_run_id("again", fe::Attach{"x", 2}));
    EXPECT_EQ(until_sync(), (Shown{"done:again", "attached:x", "status:x:Idle", "event:x:2", "event:x:3"}));
    commit(x, ev::TurnStart{4});
    EXPECT_EQ(until_sync(), Shown{"event:x:4"}) << "once, from the one entry";

    send(fe::with_run_id("d", fe::Detach{"x"}));
    EXPECT_EQ(until_sync(), Shown{"done:d"});
    commit(x, ev::TurnStart{5});
    // Neither this status change nor the commit before it may show up. The "done:d2" below is the
    // only event expected after them.
    agent::set_status(*x, AgentStatus::Working);
    // Detaching a name that is not followed is confirmed like any other Detach and is not an
    // error.
    send(fe::with_run_id("d2", fe::Detach{"never-followed"}));
    EXPECT_EQ(until_sync(), Shown{"done:d2"});
}

TEST_F(HandleFeedTest, ChildrenOfAFollowedAgentAreAnnouncedOnceAndForgottenWhenTheyEnd) {
    // The parent is followed before the child exists, so the child is announced through its
    // creation.
    send(fe::Attach{"lead", 0});
    EXPECT_EQ(until_sync(), (Shown{"attached:lead", "status:lead:Idle"}));
    auto child = make("lead/w", "lead");
    agent::set_status(*child, AgentStatus::Working);
    commit(child, ev::TurnStart{1});  // a child's events need an Attach of their own
    EXPECT_EQ(until_sync(), (Shown{"child:lead/w", "status:lead/w:Idle", "status:lead/w:Working"}));
    agent::remove(*registry, child->id());
    // `child` keeps the agent usable after its removal. The change has to stay silent, because the
    // name was forgotten when "left" was sent.
    agent::set_status(*child, AgentStatus::Idle);
    EXPECT_EQ(until_sync(), Shown{"left:lead/w"});
}

TEST_F(HandleFeedTest, AFollowedNameCreatedAgainIsCaughtUpFromItsOwnLog) {
    AgentRef first = make("x");  // held on after it leaves, log and all
    commit_turns(first, 3);
    send(fe::Attach{"x", 0});
    EXPECT_EQ(until_sync(), (Shown{"attached:x", "status:x:Idle", "event:x:1", "event:x:2", "event:x:3"}));
    agent::remove(*registry, first->id());
    AgentRef second = make("x");
    // The entry stands at 3 from the first agent's log. The new log starts again at 1, so these
    // three events lie at or below that position and are not sent.
    commit_turns(second, 3);  // at or below the cursor the entry kept
    // Seq 5 is committed while seq 4 is being published, so the feed hears of 5 first and has
    // to take 4 from the log.
    bool nested = false;
    auto overtake = [&](const EventCommitted& e) {
        // Reacts to the commit of seq 4 only. The commit made in here gets seq 5, so it does not
        // set this off again.
        if (e.session_id != "x" || e.seq != 4 || nested) return;
        nested = true;
        commit(second, ev::TurnStart{5});
    };
    // High priority makes this run before the feed's own listener, which is what lets the nested
    // commit overtake. The ticket is stored so that the subscription lasts for the test.
    tickets.push(plexus::event::on<EventCommitted>(root, std::move(overtake), plexus::Priority::high));
    commit(second, ev::TurnStart{4});
    ASSERT_TRUE(nested);
    // Nobody is followed under this name; the confirmation serves as a mark for where to stop
    // reading.
    send(fe::with_run_id("sync", fe::Detach{"nobody"}));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> fed;  // seq, turn
    for (;;) {
        auto event = next_raw();
        ASSERT_TRUE(event);
        if (show(*event) == "done:sync") break;
        // The raw events are read so that the turn can be checked next to the sequence number,
        // which shows that each number came with its own record.
        if (const auto* e = std::get_if<fe::FeedEvent>(&*event))
            fed.emplace_back(e->record.seq, std::get<ev::TurnStart>(e->record.event).turn);
    }
    // 4 comes before 5 although the feed heard of them the other way round, and neither is sent
    // twice.
    EXPECT_EQ(fed, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{4, 4}, {5, 5}}));
}

TEST_F(HandleFeedTest, StoredSessionsOfFinishedChildrenAreReplayedOnce) {
    send(fe::with_run_id("early", fe::Attach{"gone", 0}));
    EXPECT_EQ(until_sync(), Shown{"failed:early:no such agent"}) << "no session store";

    auto store = std::make_shared<StoredSessions>();
    MemberHeader member;
    member.name = "ada";
    member.role = "reviewer";
    member.task = "review";
    // Having a parent, "lead", is what makes this stored session a finished child that can be
    // attached to.
    SessionHeader child{15, "gone", 1, std::nullopt, "lead", 0, std::nullopt, member};
    store->headers["gone"] = child;
    for (std::uint64_t seq = 1; seq <= 9; ++seq) store->records["gone"].push_back(record(seq, ev::TurnStart{seq}));
    store->headers["top"] = SessionHeader{15, "top", 1, std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt};
    // The header is good, so this name gets past the check for a child and fails only when its
    // events are loaded.
    store->headers["broken"] = child;
    store->unreadable_events.insert("broken");
    store->unreadable_headers.insert("bad-header");
    ASSERT_TRUE(plexus::service::fill<plexus::seams::SessionPersistenceSeam>(root, store));

    // Starting from 5 of nine stored events leaves 5 to 9.
    send(fe::with_run_id("s", fe::Attach{"gone", 5}));
    Shown shown;
    std::optional<AgentDescription> described;
    // The events are read one at a time because the description is needed as well as the text.
    for (;;) {
        auto event = next_raw();
        ASSERT_TRUE(event);
        if (auto* attached = std::get_if<fe::FeedAttached>(&*event)) described = attached->description;
        std::string text = show(*event);
        if (!text.empty()) shown.push_back(text);
        if (text == "done:s") break;
    }
    // Unlike for a live agent, the confirmation comes after the replay, and there is no status, as
    // the agent is no longer running.
    EXPECT_EQ(shown, (Shown{"attached:gone", "event:gone:5", "event:gone:6", "event:gone:7", "event:gone:8",
                            "event:gone:9", "done:s"}));
    ASSERT_TRUE(described);
    EXPECT_EQ(described->parent_session_id, "lead");
    EXPECT_EQ(described->member, std::make_pair(std::string("ada"), std::string("reviewer")));
    EXPECT_TRUE(described->commands.empty());

    struct Case {
        const char* name;
        Shown answer;
    };
    // An unreadable header is answered just like a name that is not stored. Only unreadable events
    // get a message of their own.
    const Case failures[] = {
        {"top", {"failed:f:no such agent"}},         // a stored session without a parent
        {"unknown", {"failed:f:no such agent"}},     // nothing stored under that name
        {"bad-header", {"failed:f:no such agent"}},  // the header cannot be read
        {"broken", {"failed:f:the stored session could not be read"}},
    };
    for (const Case& c : failures) {
        send(fe::with_run_id("f", fe::Attach{c.name, 0}));
        EXPECT_EQ(until_sync(), c.answer) << c.name;
    }
}

TEST(FeedEventsAfter, KeepsRecordsFromTheStartingNumberOn) {
    // The sequence numbers have gaps and differ from the turns, so the results show that filtering
    // goes by sequence number. Starting from 3, which is missing, keeps 4 and 5; going by turn
    // would keep just the last record.
    std::vector<LogRecord> events{record(2, ev::TurnStart{1}), record(4, ev::TurnStart{2}), record(5, ev::TurnStart{3})};
    auto seqs = [](const std::vector<LogRecord>& records) {
        std::vector<std::uint64_t> out;
        for (const LogRecord& r : records) out.push_back(r.seq);
        return out;
    };
    EXPECT_EQ(seqs(feed::events_after(events, 0)), (std::vector<std::uint64_t>{2, 4, 5}));
    EXPECT_EQ(seqs(feed::events_after(events, 3)), (std::vector<std::uint64_t>{4, 5}));
    // A start beyond the last record gives an empty list.
    EXPECT_EQ(seqs(feed::events_after(events, 6)), std::vector<std::uint64_t>{});
}

}  // namespace
}  // namespace quorvel::harness
