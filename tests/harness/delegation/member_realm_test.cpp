// A team member's prepared realm: its own services shadow the lead's, its step budget and effort
// hold in real turns, and its description names it.
#include <gtest/gtest.h>

#include "../fixture.hpp"
#include "../scripted.hpp"
#include "base/async/runtime.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "harness/delegation_lane.hpp"
#include "harness/describe.hpp"
#include "harness/plugins/agent_loop.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/prompts.hpp"
#include "harness/team/member_realm.hpp"
#include "harness/toolbox.hpp"
#include "plexus/realm.hpp"

namespace quorvel::harness {
namespace {

using kernel::ReasoningEffort;
using kernel::StopReason;
using quorvel::harness::testing::Script;
using quorvel::harness::testing::ScriptedProvider;

// Checks what a team member sees and does in a realm prepared below the lead's. The fixture puts
// the lead's model, tools, prompt and turn driver at the root and creates the lead, and members
// are then created under the lead's context with a hook that fills their own services. Lookups
// from a member find its own service first and otherwise fall back to the lead's. Since members
// without a model of their own share the lead's scripted one, its request log shows what each turn
// sent. `start` must run before a member is made, because the lead is its parent.
std::shared_ptr<Toolbox> new_toolbox() {
    return std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
}

// Holds the lead's side of the setup. The toolbox and prompt registry are kept as members so that
// a test can compare a lookup with the exact object the lead provided.
class MemberRealm : public quorvel::harness::testing::HarnessFixture {
protected:
    async::Runtime rt{async::RuntimeOptions{2}};
    std::shared_ptr<ScriptedProvider> lead_model;
    std::shared_ptr<Toolbox> lead_tools = new_toolbox();
    std::shared_ptr<PromptRegistry> lead_prompt = seams::new_prompt_registry();
    std::shared_ptr<TurnDriver> driver;
    AgentRef lead;

    // The lead's services at the root, the turn driver, and the lead agent.
    void start(std::vector<Script> scripts = {}) {
        // Tests that run no turn pass no scripts; the model is then there just to be looked up.
        lead_model = std::make_shared<ScriptedProvider>(std::move(scripts));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Llm>(root, std::make_shared<plexus::Provider>(lead_model)));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, lead_tools));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(root, lead_prompt));
        LoopRow row;
        row.working_dir = "/work";
        driver = agent_loop::build_driver(root, row);
        ASSERT_TRUE(plexus::service::fill<seams::AgentLoop>(root, driver));
        // Made last, once the services and the driver are in place at the root.
        lead = make("lead");
    }

    team::MemberRealmSpec spec_for(std::string name, std::string role) {
        team::MemberRealmSpec spec;
        spec.lane = {"src/**"};
        // The name is used here before it is moved from in the next line; in the other order the
        // id would lose its last part.
        spec.session_id = "lead/" + name;
        spec.name = std::move(name);
        spec.role = std::move(role);
        // Each member gets a toolbox and prompt registry of its own, so comparing pointers is
        // enough to tell whose service a lookup found.
        spec.tools = new_toolbox();
        spec.system_prompt = seams::new_prompt_registry();
        return spec;
    }

    // Creates a member below the lead through the init hook. It returns null after recording a
    // failure, so callers assert on the handle before using it.
    AgentRef member(team::MemberRealmSpec spec) {
        AgentSpec agent_spec;
        agent_spec.session_id = spec.session_id;
        agent_spec.parent_session_id = lead->name();
        // Moves the whole spec into the hook, so the session id has to be copied out before this
        // line.
        agent_spec.init = team::member_init_hook(std::move(spec));
        auto created = create(std::move(agent_spec), &lead->context());
        EXPECT_TRUE(created) << (created ? "" : created.error().to_string());
        return created ? *created : nullptr;
    }

    // Counts the round-end handlers that an event raised in this context's realm would collect,
    // which shows how far a round cap reaches.
    std::size_t round_end_handlers(const plexus::Context& ctx) {
        return plexus::event::collect<RoundEndHandler>(core.bus, plexus::type_key<RoundEnd>(), ctx.realm()).size();
    }

    // Queues the text first and then drives one turn to its end, so the model's request log can be
    // read as soon as this returns.
    TurnOutcome turn(const AgentRef& a, std::string text) {
        agent::send(*a, std::move(text));
        return rt.block_on(driver->run_turn(a));
    }
};

// Each ticket stands for something the hook put in place and must later undo. The basic setup
// makes five, and a model and an effort together add three more.
TEST_F(MemberRealm, HookTicketsFiveBareEightWithModelAndEffort) {
    start();
    const plexus::Context bare = plexus::realm::create_child(root);
    auto five = team::prepare_member_realm(spec_for("ana", "tester"), bare);
    ASSERT_TRUE(five) << five.error().to_string();
    EXPECT_EQ(five->size(), 5u);

    const plexus::Context full = plexus::realm::create_child(root);
    team::MemberRealmSpec spec = spec_for("bo", "reviewer");
    auto own_model = std::make_shared<plexus::Provider>(std::make_shared<ScriptedProvider>(std::vector<Script>{}));
    spec.model = own_model;
    spec.effort = ReasoningEffort::Low;
    auto eight = team::prepare_member_realm(std::move(spec), full);
    ASSERT_TRUE(eight) << eight.error().to_string();
    EXPECT_EQ(eight->size(), 8u);
    EXPECT_EQ(plexus::service::lookup<plexus::seams::Llm>(full), own_model);
    // The bare realm provides no model, so the lookup climbs to the root and finds the lead's.
    EXPECT_EQ(plexus::service::lookup<plexus::seams::Llm>(bare)->backend(), lead_model) << "no model: the lead's shows";
    auto lane = service::lookup_delegation_lane(bare.core(), bare.realm());
    ASSERT_TRUE(lane);
    EXPECT_EQ(lane->patterns(), std::vector<std::string>{"src/**"});
}

TEST_F(MemberRealm, MemberServicesShadowTheLeadsForItAloneUntilRemoved) {
    // The lead's tools must already be at the root, since the end of the test expects them to show
    // again once the member is gone.
    start();
    team::MemberRealmSpec spec = spec_for("ana", "tester");
    auto own_tools = spec.tools;
    auto own_prompt = spec.system_prompt;
    spec.round_limit = 2;
    AgentRef ana = member(std::move(spec));
    ASSERT_TRUE(ana);
    AgentRef sibling = member(spec_for("bo", "reviewer"));
    ASSERT_TRUE(sibling);
    // Still read after the agent is removed below, to see what its realm finds then; the local
    // handle is kept for that.
    const plexus::Context& at = ana->context();
    EXPECT_EQ(service::lookup_tools(core, at.realm()), own_tools);
    EXPECT_EQ(service::lookup_system_prompt(core, at.realm()), own_prompt);
    const plexus::Context below = plexus::realm::create_child(at);
    EXPECT_EQ(service::lookup_tools(core, below.realm()), own_tools) << "and every realm below it";
    EXPECT_EQ(service::lookup_tools(core, lead->context().realm()), lead_tools);
    // The sibling has a toolbox of its own, so the first member's services must not spread
    // sideways.
    EXPECT_NE(service::lookup_tools(core, sibling->context().realm()), own_tools);
    EXPECT_EQ(round_end_handlers(at), 1u);
    EXPECT_EQ(round_end_handlers(lead->context()), 0u) << "the cap is collected only below the member";

    // Removing the agent withdraws its services and its cap. The tools lookup falls back to the
    // lead's, while the lane becomes null because the lead never provided one.
    agent::remove(*registry, ana->id());
    EXPECT_EQ(service::lookup_tools(core, at.realm()), lead_tools);
    EXPECT_EQ(service::lookup_delegation_lane(core, at.realm()), nullptr);
    EXPECT_EQ(round_end_handlers(at), 0u);
}

TEST_F(MemberRealm, ASeamFilledTwiceFailsTheCreationAndLeavesNothingBehind) {
    start();
    const plexus::Context realm = plexus::realm::create_child(root);
    // Takes the lane's place in this realm beforehand, so the preparation fails partway, after the
    // tools have gone in.
    ASSERT_TRUE(plexus::service::fill<plexus::seams::DelegationLaneSeam>(
        realm, std::make_shared<plexus::DelegationLane>(std::vector<std::string>{"a"})));
    auto failed = team::prepare_member_realm(spec_for("ana", "tester"), realm);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("service `delegation-lane` is already provided by"), std::string::npos)
        << failed.error().to_string();
    EXPECT_EQ(service::lookup_tools(core, realm.realm()), lead_tools) << "the tools filled before the failure are gone";
    EXPECT_EQ(round_end_handlers(realm), 0u);
}

// The describe handlers of both members are live together, so a handler that did not check whom it
// describes would put one member's name on the other or on the lead.
TEST_F(MemberRealm, TwoMembersDescriptionsChangeOnlyTheirOwnEntries) {
    start();
    team::MemberRealmSpec first = spec_for("ana", "tester");
    first.effort = ReasoningEffort::Max;
    AgentRef ana = member(std::move(first));
    AgentRef bo = member(spec_for("bo", "reviewer"));
    ASSERT_TRUE(ana && bo);
    const AgentDescription a = agent::describe(*ana), b = agent::describe(*bo), l = agent::describe(*lead);
    EXPECT_EQ(a.member, std::make_pair(std::string("ana"), std::string("tester")));
    EXPECT_EQ(a.effort, ReasoningEffort::Max);
    EXPECT_EQ(b.member, std::make_pair(std::string("bo"), std::string("reviewer")));
    EXPECT_EQ(b.effort, std::nullopt);
    EXPECT_EQ(l.member, std::nullopt);
    EXPECT_EQ(l.effort, std::nullopt);
}

// Each case has its own member and probe tool, but all draw on one scripted model at the root, so
// scripts are used up in turn across the cases.
TEST_F(MemberRealm, RoundCapsInARealTurn) {
    using quorvel::harness::testing::text_reply;
    using quorvel::harness::testing::tool_reply;
    struct Case {
        std::uint32_t limit;
        StopReason stop;
        int tool_runs;
        std::size_t requests;
    } cases[] = {
        {0, StopReason::Stopped, 4, 5},    // no cap: four tool steps, then the text reply
        {3, StopReason::MaxRounds, 3, 4},  // capped after step 3: one closing request, its call not run
    };
    // Five scripts per case. The uncapped turn uses all five. The capped one uses four: three tool
    // replies that run and a fourth whose call is dropped. One text reply is left over, so a case
    // added after it would start from that leftover.
    std::vector<Script> scripts;
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        for (int i = 0; i < 4; ++i) scripts.push_back(tool_reply("c" + std::to_string(i), "probe", "{}"));
        scripts.push_back(text_reply("done"));
    }
    start(scripts);
    std::size_t requests_before = 0;
    for (const Case& c : cases) {
        team::MemberRealmSpec spec = spec_for("m" + std::to_string(c.limit), "tester");
        auto probe = quorvel::harness::testing::echo_tool("probe");
        ASSERT_TRUE(seams::toolbox_insert(*spec.tools, "test", probe));
        spec.round_limit = c.limit;
        AgentRef m = member(std::move(spec));
        ASSERT_TRUE(m);
        TurnOutcome out = turn(m, "go");
        EXPECT_EQ(out.stop, c.stop) << c.limit;
        EXPECT_EQ(probe->runs, c.tool_runs) << c.limit;
        // The request log covers the whole test, so each case is measured as the growth since the
        // one before: 5 requests, then 9 − 5 = 4.
        EXPECT_EQ(lead_model->seen().size() - requests_before, c.requests) << c.limit;
        requests_before = lead_model->seen().size();
    }
}

TEST_F(MemberRealm, MemberEffortWinsOverTheReasoningEffortRow) {
    using quorvel::harness::testing::text_reply;
    start({text_reply("lead"), text_reply("member"), text_reply("plain")});
    // The row is mounted at the root, so its level reaches the lead and both members unless
    // something nearer overrides it.
    auto mounted = quorvel::harness::testing::run_async(
        policy::reasoning_effort_row()->mount(root, quorvel::harness::testing::config_of(R"(level = "max")")));
    ASSERT_TRUE(mounted) << mounted.error().to_string();
    team::MemberRealmSpec spec = spec_for("ana", "tester");
    spec.effort = ReasoningEffort::Low;
    AgentRef ana = member(std::move(spec));
    AgentRef plain = member(spec_for("bo", "reviewer"));
    ASSERT_TRUE(ana && plain);
    // The order of the three turns decides which request is which below: the lead is 0, the member
    // with its own effort 1 and the plain member 2.
    turn(lead, "hi");
    turn(ana, "hi");
    turn(plain, "hi");
    const auto seen = lead_model->seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].options.reasoning_effort, ReasoningEffort::Max);
    EXPECT_EQ(seen[1].options.reasoning_effort, ReasoningEffort::Low) << "the member's level 0 holds";
    EXPECT_EQ(seen[2].options.reasoning_effort, ReasoningEffort::Max) << "no effort: the row's level";
}

}  // namespace
}  // namespace quorvel::harness
