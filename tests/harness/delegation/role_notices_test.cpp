// The team row's notices of left-out roles, in real turns of top-level, resumed and member sessions.
#include <gtest/gtest.h>

#include "../fixture.hpp"
#include "../scripted.hpp"
#include "base/async/runtime.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "harness/plugins/agent_loop.hpp"
#include "harness/team/role_notices.hpp"
#include "harness/toolbox.hpp"
#include "plexus/realm.hpp"

namespace quorvel::harness {
namespace {

using kernel::session::NoticeKind;
namespace tev = kernel::session::ev;

// Runs real turns against a scripted model and reads back the ConfigSkipped notices that each
// session's log then holds. SetUp fills the model, toolbox, persistence and agent loop seams on
// the root, then hooks role_notices to TurnStarting with two left-out roles as its state. turn()
// sends a message and drives it to its end, after which skipped() filters the log and texts()
// reduces the notices to their wording. The last test calls role_notices directly on a realm of
// its own, with no driver involved.
class RoleNotices : public quorvel::harness::testing::HarnessFixture {
protected:
    async::Runtime rt{async::RuntimeOptions{2}};
    std::shared_ptr<quorvel::harness::testing::FakePersistence> store =
        std::make_shared<quorvel::harness::testing::FakePersistence>();
    std::shared_ptr<TurnDriver> driver;
    plexus::LedgerTickets tickets;
    // Both texts must match what role_notices builds from the name and reason pairs in SetUp, so a
    // change to either place needs the other.
    const std::string planner = "team role `planner` was left out: no model for it";
    const std::string docs = "team role `docs_writer` was left out: file unreadable";

    void SetUp() override {
        HarnessFixture::SetUp();
        std::vector<quorvel::harness::testing::Script> replies;
        // A plain text reply ends a turn in one model call, so eight replies cover eight turns; a
        // longer test needs more.
        for (int i = 0; i < 8; ++i) replies.push_back(quorvel::harness::testing::text_reply("ok"));
        auto model = std::make_shared<quorvel::harness::testing::ScriptedProvider>(std::move(replies));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Llm>(root, std::make_shared<plexus::Provider>(model)));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(
            root, std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr)));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::SessionPersistenceSeam>(root, store));
        LoopRow row;
        row.working_dir = "/work";
        driver = agent_loop::build_driver(root, row);
        ASSERT_TRUE(plexus::service::fill<seams::AgentLoop>(root, driver));
        // docs_writer sorts before planner by name, so expecting planner first shows that notices
        // follow the order of this list and are not sorted.
        team::TeamRoleNotices state{{{"planner", "no model for it"}, {"docs_writer", "file unreadable"}}, root};
        // The lambda holds its own copy of the state, because the local one is gone when SetUp
        // returns and turns start only later.
        tickets.push(plexus::event::on<TurnStarting>(
            root, [state](const TurnStarting& starting) { team::role_notices(state, starting); }));
    }

    // Blocks until the turn is over, so the log can be read straight afterwards without waiting.
    void turn(const AgentRef& a) {
        agent::send(*a, "go");
        rt.block_on(driver->run_turn(a));
    }

    static std::vector<tev::Notice> skipped(const AgentRef& a) {
        std::vector<tev::Notice> out;
        for (const LogRecord& r : session::log_events(*a->session()))
            if (const auto* n = std::get_if<tev::Notice>(&r.event); n && n->notice == NoticeKind::ConfigSkipped)
                out.push_back(*n);
        return out;
    }
    static std::vector<std::string> texts(const std::vector<tev::Notice>& notices) {
        std::vector<std::string> out;
        for (const auto& n : notices) out.push_back(n.detail);
        return out;
    }
};

TEST_F(RoleNotices, FirstTurnGetsBothInRoleOrderAndTheNextNone) {
    AgentRef top = make("top");
    turn(top);
    const auto first = skipped(top);
    EXPECT_EQ(texts(first), (std::vector<std::string>{planner, docs}));
    // Both notices carry the number of the turn that was starting when they were written.
    for (const auto& n : first) EXPECT_EQ(n.turn, 1u);
    turn(top);
    EXPECT_EQ(skipped(top).size(), 2u) << "a session is served once";
}

TEST_F(RoleNotices, AResumedSessionGetsOnlyWhatItsLogLacks) {
    // The stored log already holds the planner notice from turn 1, but not the one for
    // docs_writer.
    store->stored["old"] = {
        quorvel::harness::testing::record(1, tev::TurnStart{1}),
        quorvel::harness::testing::record(2, tev::Notice{1, NoticeKind::ConfigSkipped, planner, std::nullopt}),
        quorvel::harness::testing::record(3, tev::TurnEnd{1, kernel::StopReason::Stopped, std::nullopt}),
    };
    AgentSpec spec;
    spec.session_id = "old";
    spec.resume = true;
    spec.persist = true;
    auto resumed = create(std::move(spec));
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    turn(*resumed);
    // Planner comes from the stored log and docs from the new turn; serving both again would give
    // three entries.
    EXPECT_EQ(texts(skipped(*resumed)), (std::vector<std::string>{planner, docs}));
    // The stored log ends with turn 1, so the resumed session's first turn is number 2.
    EXPECT_EQ(skipped(*resumed).back().turn, 2u);
}

TEST_F(RoleNotices, ATeamMembersTurnGetsNone) {
    AgentRef top = make("top");
    AgentSpec spec;
    spec.session_id = "top/ana";
    // The parent id is what makes this session a member rather than a top-level one.
    spec.parent_session_id = "top";
    auto ana = create(std::move(spec), &top->context());
    ASSERT_TRUE(ana);
    // The member runs first on purpose: its turn must neither receive the notices nor use up those
    // of the lead.
    turn(*ana);
    EXPECT_TRUE(skipped(*ana).empty());
    turn(top);
    EXPECT_EQ(skipped(top).size(), 2u) << "the lead is still served at its own first turn";
}

TEST_F(RoleNotices, ASessionWithoutARegisteredAgentCountsAsTopLevel) {
    const plexus::Context realm = plexus::realm::create_child(root);
    // This session is placed in a child realm without creating an agent for it, and the events
    // below carry an empty agent id.
    auto loose = std::make_shared<Session>(SessionMetadata{"loose", 0, 0, nullptr, std::nullopt}, system_session_clock());
    ASSERT_TRUE(plexus::service::fill<seams::Sessions>(realm, loose));
    const team::TeamRoleNotices state{{{"tester", "duplicate name"}}, realm};
    team::role_notices(state, TurnStarting{"", 1});
    // The second call finds the notice in the log and adds nothing, hence the length of 1 below.
    team::role_notices(state, TurnStarting{"", 2});
    ASSERT_EQ(session::log_len(*loose), 1u);
    const std::vector<LogRecord> log = session::log_events(*loose);
    const auto* notice = std::get_if<tev::Notice>(&log.at(0).event);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->detail, "team role `tester` was left out: duplicate name");
}

}  // namespace
}  // namespace quorvel::harness
