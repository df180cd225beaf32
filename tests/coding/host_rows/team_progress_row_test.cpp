// The team progress row over real agents: a member's committed turn becomes the panel's event
// sequence; the conversation's own agent and unstarted runs send nothing.
#include "coding/host_rows/team_progress_row.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "harness/agent.hpp"
#include "harness/describe.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "plexus/app.hpp"
#include "plexus/service.hpp"

namespace quorvel::coding::host_rows::team_progress_test {
namespace {

namespace ev = kernel::session::ev;
using kernel::StopReason;

// Commits session events to real agents and records what the row sends for them. make() or
// member() creates an agent, commit() adds an event to its session, and the mounted row turns the
// events into payloads that RecordingSink keeps in order. The tests first compare kinds(), the
// variant indexes of those payloads, and then open single payloads by position. The fixture mounts
// the row before it creates the first agent, so no event can pass unseen.
struct Sent {
    std::string run_id;
    team::TeamProgressPayload payload;
    std::uint64_t sequence = 0;
};

class RecordingSink final : public team::TeamProgressSink {
public:
    // Copies the id and the payload, which arrive as references. The tests read the list straight
    // after a commit without waiting, so they rely on the row calling the sink before commit
    // returns.
    void progress(const std::string& run_id, const team::TeamProgressPayload& payload, std::uint64_t sequence) override {
        sent.push_back({run_id, payload, sequence});
    }
    std::vector<Sent> sent;
};

class TeamProgressRow : public ::testing::Test {
protected:
    // The agents seam is filled first, then the row is mounted, and lead comes last. It has no
    // parent session, unlike the agents the tests create under it.
    TeamProgressRow() {
        EXPECT_TRUE(plexus::service::fill<harness::seams::Agents>(root, registry));
        EXPECT_TRUE(rt.block_on(team_progress_row(sink)->mount(root, {})));
        lead = make("lead", std::nullopt);
    }
    // The name becomes the session id and so turns up in the run ids. A failed creation is
    // reported to the test and gives a null reference.
    harness::AgentRef make(std::string name, std::optional<std::string> parent) {
        harness::AgentSpec spec;
        spec.session_id = std::move(name);
        spec.parent_session_id = std::move(parent);
        auto created = rt.block_on(harness::agent::create(std::move(spec), registry, root));
        EXPECT_TRUE(created);
        return created ? *created : nullptr;
    }
    // A member named `name` with the team header (`member`, `role`).
    harness::AgentRef member(std::string name, std::string header, std::string role) {
        // The header is not part of the agent's spec. It comes from a describe subscriber added
        // afterwards, so an agent created by make() alone has none.
        harness::AgentRef agent = make(name, "lead");
        (void)harness::event::defer_unsubscribe_describe(
            root, harness::event::subscribe_describe(root, harness::team::member_on_describe(name, header, role)));
        return agent;
    }
    // Goes through the harness's own commit instead of calling the row, so the row's subscription
    // is tested too.
    void commit(const harness::AgentRef& agent, kernel::session::SessionEvent event) {
        harness::session::commit(*app.core, agent->context().realm(), *agent->session(), std::move(event));
    }
    // The prompt count is large on purpose: if it were added, a completion of 40 would be reported
    // as 1040.
    void usage(const harness::AgentRef& agent, std::uint32_t completion) {
        ev::Usage u;
        u.usage.completion = completion;
        u.usage.prompt = 1000;  // only what the model produced counts
        commit(agent, u);
    }
    void tool(const harness::AgentRef& agent, std::string name) {
        ev::ToolStarted started;
        started.call.name = std::move(name);
        commit(agent, started);
    }
    // The first test ties the indexes to types: 1 is RunIntroduced, 2 RunAssigned, 3
    // RunToolStarted, 4 RunFinished and 5 RunClosed.
    std::vector<std::size_t> kinds() const {
        std::vector<std::size_t> out;
        for (const Sent& s : sink->sent) out.push_back(s.payload.index());
        return out;
    }

    async::Runtime rt{async::RuntimeOptions{1}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<harness::AgentRegistry> registry = std::make_shared<harness::AgentRegistry>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    harness::AgentRef lead;
};

TEST_F(TeamProgressRow, AMemberTurnWithTwoToolsIsSevenNumberedEvents) {
    auto m = member("lead/alice", "alice", "tester");
    commit(m, ev::TurnStart{3});
    // Two lines, of which only the first may become the request line.
    commit(m, ev::UserMessage{3, "check the parser\nand the lexer", {}});
    // Usage adds up over the run: 40 before the first tool, then 40 + 2 = 42 before the second and
    // at the end.
    usage(m, 40);
    tool(m, "read_file");
    commit(m, ev::AssistantMessage{3, 1, "The parser is fine.\nDetails follow.", "", {}, {}, {}});
    usage(m, 2);
    tool(m, "grep");
    commit(m, ev::AssistantMessage{3, 2, "   ", "", {}, {}, {}});  // blank: the earlier reply stands
    commit(m, ev::TurnEnd{3, StopReason::Stopped, std::nullopt});

    // The user message yields the three events 0, 1 and 2, each tool one event 3, and the turn end
    // 4 and 5: 3 + 2 + 2 = 7. Usage and assistant messages send nothing themselves but feed the
    // later payloads.
    ASSERT_EQ(kinds(), (std::vector<std::size_t>{0, 1, 2, 3, 3, 4, 5}));
    for (std::size_t i = 0; i < sink->sent.size(); ++i) {
        // Sequence numbers start at 1, so they run one ahead of the list position.
        EXPECT_EQ(sink->sent[i].sequence, i + 1);
        // The run id is built from the session id and the turn number, here 3.
        EXPECT_EQ(sink->sent[i].run_id, "delegated:lead/alice:3");
    }
    const auto& intro = std::get<team::RunIntroduced>(sink->sent[1].payload);
    EXPECT_EQ(intro.display_name, "alice");
    EXPECT_EQ(intro.request_line, "check the parser");
    EXPECT_EQ(intro.role, 7);
    // The assignment repeats the whole introduction, so both events must agree.
    EXPECT_EQ(std::get<team::RunAssigned>(sink->sent[2].payload), (team::RunAssigned{intro}));
    // The last two values are the running totals when the tool starts: 40 completion tokens and
    // the first tool.
    EXPECT_EQ(std::get<team::RunToolStarted>(sink->sent[3].payload),
              (team::RunToolStarted{"alice", "read_file", 40, 1}));
    EXPECT_EQ(std::get<team::RunToolStarted>(sink->sent[4].payload), (team::RunToolStarted{"alice", "grep", 42, 2}));
    EXPECT_EQ(std::get<team::RunFinished>(sink->sent[5].payload),
              (team::RunFinished{"alice", "Stopped", "The parser is fine.", 42, true}));
    // The last two numbers tell success from failure: a good run closes with 1, 1, 0 and a failed
    // one, as in the cancelled case below, with 1, 0, 1.
    EXPECT_EQ(std::get<team::RunClosed>(sink->sent[6].payload), (team::RunClosed{1, 1, 0}));
}

TEST_F(TeamProgressRow, RolesOutsideTheTeamListAreReportedAsExplorers) {
    struct Case {
        std::string role;
        std::uint8_t index;
    };
    // Unknown roles fall back to index 2. The match is exact in case: "tester" is 7 in the test
    // above, while "Tester" ends up as 2.
    for (const Case& c : {Case{"planner", 0}, Case{"migration_compat", 13}, Case{"wizard", 2}, Case{"", 2},
                          Case{"Tester", 2}}) {
        EXPECT_EQ(team::role_index(c.role), c.index) << c.role;
    }
    auto m = make("lead/plain", "lead");  // no member header at all
    commit(m, ev::TurnStart{1});
    // A message injected by a peer opens the run just as a user message does.
    commit(m, ev::Injected{1, "from a peer", kernel::session::InjectionOrigin::peer("lead")});
    ASSERT_EQ(kinds(), (std::vector<std::size_t>{0, 1, 2}));
    const auto& intro = std::get<team::RunIntroduced>(sink->sent[1].payload);
    EXPECT_EQ(intro.role, 2);
    EXPECT_EQ(intro.display_name, "lead/plain");  // no header name: the agent's own
}

TEST_F(TeamProgressRow, CancelledAndFailedTurnsReportFailure) {
    auto m = member("lead/bob", "bob", "debugger");
    commit(m, ev::TurnStart{1});
    commit(m, ev::UserMessage{1, "go", {}});
    // This text remains the result although the turn is then cancelled; the stop reason only
    // changes the success flag.
    commit(m, ev::AssistantMessage{1, 1, "half done", "", {}, {}, {}});
    commit(m, ev::TurnEnd{1, StopReason::Cancelled, std::nullopt});
    commit(m, ev::TurnStart{2});
    commit(m, ev::UserMessage{2, "again", {}});
    commit(m, ev::AssistantMessage{2, 1, "nearly", "", {}, {}, {}});
    // A normal stop with an error attached, to see which of the two decides.
    commit(m, ev::TurnEnd{2, StopReason::Stopped, std::string("provider went away")});

    // Neither turn uses a tool, so each gives five events and the second run begins at position 5.
    ASSERT_EQ(kinds(), (std::vector<std::size_t>{0, 1, 2, 4, 5, 0, 1, 2, 4, 5}));
    // The token count is 0 because no usage was committed in this turn.
    EXPECT_EQ(std::get<team::RunFinished>(sink->sent[3].payload),
              (team::RunFinished{"bob", "Cancelled", "half done", 0, false}));
    EXPECT_EQ(std::get<team::RunClosed>(sink->sent[4].payload), (team::RunClosed{1, 0, 1}));
    // An error is the result even when the stop reason alone would be success.
    EXPECT_EQ(std::get<team::RunFinished>(sink->sent[8].payload),
              (team::RunFinished{"bob", "Stopped", "provider went away", 0, false}));
    EXPECT_EQ(sink->sent[5].run_id, "delegated:lead/bob:2");
    EXPECT_EQ(sink->sent[5].sequence, 1u);  // numbered per run
}

TEST_F(TeamProgressRow, SilentCases) {
    // The conversation's own agent.
    commit(lead, ev::TurnStart{1});
    commit(lead, ev::UserMessage{1, "hello", {}});
    tool(lead, "bash");
    commit(lead, ev::TurnEnd{1, StopReason::Stopped, std::nullopt});
    // A member run that never starts: a memory injection is no request.
    auto m = member("lead/carol", "carol", "planner");
    commit(m, ev::TurnStart{1});
    commit(m, ev::Injected{1, "remember", kernel::session::InjectionOrigin::simple(
                                              kernel::session::InjectionOrigin::Kind::Memory)});
    // The run was never opened, so neither the tool nor the turn end below may send anything.
    tool(m, "bash");
    commit(m, ev::TurnEnd{1, StopReason::Stopped, std::nullopt});
    // Covers both silent cases at once, the lead's turn and the member's.
    EXPECT_TRUE(sink->sent.empty());

    // A second turn start replaces the open run without events.
    commit(m, ev::TurnStart{2});
    commit(m, ev::UserMessage{2, "first", {}});
    commit(m, ev::TurnStart{3});
    commit(m, ev::UserMessage{3, "second", {}});
    commit(m, ev::TurnEnd{3, StopReason::Stopped, std::nullopt});
    // Turn 2 gives its three opening events and is dropped without a finish or a close; turn 3
    // then gives a full set of five.
    ASSERT_EQ(kinds(), (std::vector<std::size_t>{0, 1, 2, 0, 1, 2, 4, 5}));
    EXPECT_EQ(sink->sent[3].run_id, "delegated:lead/carol:3");
    // Position 7 is the fifth event of turn 3, which starts at position 3: the numbering began
    // again with the new run.
    EXPECT_EQ(sink->sent[7].sequence, 5u);
}

}  // namespace
}  // namespace quorvel::coding::host_rows::team_progress_test
