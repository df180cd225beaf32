// The automatic skill selection on single steps: which steps it leaves alone without a word, the
// reasons it logs, and the budget without a model in reach.
#include <gtest/gtest.h>

#include "../fixture.hpp"
#include "harness/plugins/skill_auto_load.hpp"
#include "harness/skills/auto_load/prompt.hpp"
#include "plexus/scope.hpp"
#include "skill_specs.hpp"
#include "support/captured_log.hpp"

namespace quorvel::harness::skill_auto_load {

namespace auto_load_step_test {

using kernel::session::InjectionOrigin;

class AutoLoadSteps : public testing::HarnessFixture {
protected:
    AgentRef agent;

    // Runs the step through the pre-step chain as the agent's turn would; returns the step passed on
    // and the selection's log lines.
    std::pair<PreStepChain, std::vector<std::string>> run(const std::shared_ptr<skills::SkillRegistry>& registry,
                                                         PreStepChain step) {
        // Each run has its own capture, so the lines returned belong to this step alone even when
        // a test calls run in a loop.
        std::optional<quorvel::testing::CapturedLog> log;
        log.emplace("quorvel_skills", "skills-auto-load-step-");
        // The agent is made on the first run and reused by later ones in the same test.
        if (!agent) agent = make("steps");
        plexus::LedgerTicket ticket = plexus::event::subscribe_chain<PreStepChain>(root, handler(registry, root));
        // The end of the chain hands back the step it receives, so the result shows exactly what
        // the handler passed on.
        plexus::Terminal<PreStepChain> identity = [](PreStepChain p) -> plexus::Async<PreStepChain> { co_return p; };
        auto chain = plexus::event::run_chain<PreStepChain>(agent->context(), std::move(step), std::move(identity));
        PreStepChain out = testing::run_async(plexus::context::scope(agent->context(), std::move(chain)));
        // Without this the handler would stay subscribed on root, and the next run in a loop would
        // go through the old handler as well as its own, upsetting the line counts.
        plexus::fiber::withdraw_now(ticket);
        return {std::move(out), log->lines_with("automatic skill selection")};
    }
};

// The defaults describe a step the selection does read: a person's input on step 1. Any other
// number also clears first_step.
PreStepChain step_of(std::string prompt, std::uint32_t number = 1) {
    PreStepChain step;
    step.input = StepInput{std::move(prompt), FromPerson{}};
    step.turn = 1;
    step.step = number;
    step.first_step = number == 1;
    return step;
}

// The skill opts in, so it is the candidate whatever its description says, and the outcome rests
// on the body, the file and the step.
std::shared_ptr<skills::SkillRegistry> one_skill(std::string body, std::filesystem::path file = {}) {
    auto spec = skills::specs::with_auto_load(skills::specs::skill("triage", "find causes", std::move(body)),
                                              skills::SkillAutoLoad::Debugging);
    spec.file = std::move(file);
    return quorvel::testing::fake_skills({std::move(spec)});
}

}  // namespace auto_load_step_test

using auto_load_step_test::AutoLoadSteps;

TEST_F(AutoLoadSteps, StepsItDoesNotReadPassUnchangedAndUnlogged) {
    using auto_load_step_test::step_of;
    const auto registry = auto_load_step_test::one_skill("steps");
    PreStepChain later = step_of("please fix the failing test", 2);
    PreStepChain refused = step_of("please fix the failing test");
    refused.refusal = "blocked by a hook";
    PreStepChain from_agent = step_of("please fix the failing test");
    from_agent.input->sender = FromAgent{7};
    PreStepChain no_input = step_of("");
    no_input.input.reset();
    // The first three steps use a prompt that does load at the end of this test, so what keeps
    // them silent is the step number, the refusal or the sender.
    for (PreStepChain step : {later, refused, from_agent, no_input}) {
        auto [out, lines] = run(registry, step);
        EXPECT_TRUE(out.injections.empty());
        // The message is evaluated only when the check fails, that is when there is a line, so
        // front() is never called on an empty vector.
        EXPECT_TRUE(lines.empty()) << lines.front();
    }
    // The same prompt on a plain first step is read, and loads.
    auto [first, lines] = run(registry, step_of("please fix the failing test"));
    EXPECT_EQ(first.injections.size(), 1u);
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(AutoLoadSteps, EachReasonIsLoggedAndTheStepPassesOnUnchanged) {
    using auto_load_step_test::one_skill;
    using auto_load_step_test::step_of;
    const std::string prompt = "please fix the failing test";
    PreStepChain explicit_skill = step_of(prompt);
    // The injection comes from another skill, alpha, yet it is enough to stop the selection. The
    // expected line has no skill field, since no candidate is named in it.
    explicit_skill.injections.push_back(Delivery{"Alpha steps", InjectionOrigin::skill("alpha")});
    // The prompt itself carries the text that loading triage would inject, and that counts as
    // already loaded.
    PreStepChain repeated = step_of(prompt + "\n" + skills::auto_load::injection_text("triage", "steps"));
    // Inside the 12,288-byte limit as written, far over 16,384 once the skill's folder is put in.
    std::string folders;
    // The placeholder is 19 bytes, so the body is 11,400 bytes as written. The folder that
    // replaces it is 54 bytes, which makes 32,400. That is over the 8,192-byte context budget too,
    // so the expected body_budget also fixes which limit is reported.
    for (int i = 0; i < 600; ++i) folders += "${CLAUDE_SKILL_DIR}";
    const std::filesystem::path deep = "/a/rather/long/folder/that/holds/the/triage/skill/here/SKILL.md";
    struct Case {
        std::shared_ptr<skills::SkillRegistry> registry;
        PreStepChain step;
        std::string line;
    };
    const Case cases[] = {
        {one_skill("steps"), explicit_skill, "outcome=\"skipped\" reason=\"explicit_skill\""},
        {one_skill("status: !`git status`"), step_of(prompt),
         "outcome=\"skipped\" skill=\"triage\" reason=\"dynamic_shell\""},
        {one_skill(folders, deep), step_of(prompt), "outcome=\"skipped\" skill=\"triage\" reason=\"body_budget\""},
        {one_skill("steps"), repeated, "outcome=\"skipped\" skill=\"triage\" reason=\"already_loaded\""},
        // No model in reach: the budget is 8,192 bytes.
        {one_skill(std::string(8100, 'x')), step_of(prompt),
         "outcome=\"skipped\" skill=\"triage\" reason=\"context_budget\""},
    };
    for (const Case& c : cases) {
        auto [out, lines] = run(c.registry, c.step);
        // Sizes are compared with the step's own, not with zero, because the explicit_skill case
        // arrives with one injection and must keep just that one.
        ASSERT_EQ(out.injections.size(), c.step.injections.size()) << c.line;
        ASSERT_EQ(lines.size(), 1u) << c.line;
        EXPECT_NE(lines[0].find("turn=1 " + c.line), std::string::npos) << lines[0];
    }

    // The heading for triage adds 110 bytes, and the budget covers heading and body together. A
    // body of 8,000 gives 8,110 and fits in 8,192, while the 8,100 above gives 8,210 and does not,
    // though the body alone would.
    auto [loaded, lines] = run(one_skill(std::string(8000, 'x')), step_of(prompt));
    ASSERT_EQ(loaded.injections.size(), 1u);
    EXPECT_EQ(loaded.injections[0].text, skills::auto_load::injection_text("triage", std::string(8000, 'x')));
    EXPECT_EQ(loaded.injections[0].origin, InjectionOrigin::skill("triage"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("outcome=\"loaded\" skill=\"triage\" bytes=8110 reason=\"debugging_task\""),
              std::string::npos)
        << lines[0];
}

}  // namespace quorvel::harness::skill_auto_load
