// The automatic skill selection in whole turns: a debugging prompt loads the skill once, the
// model's window bounds the injection, other prompts and steps are passed on, and the switch.
#include "harness/plugins/skill_auto_load.hpp"

#include <gtest/gtest.h>

#include "harness/skills/auto_load/prompt.hpp"
#include "../scripted.hpp"
#include "support/captured_log.hpp"
#include "skill_specs.hpp"
#include "support/fake_skills.hpp"
#include "../wire_turn.hpp"

namespace quorvel::harness::skill_auto_load {

namespace auto_load_test {

using quorvel::testing::SkillSpec;
using kernel::session::InjectionOrigin;

class AutoLoadTurns : public ::testing::Test {
protected:
    std::optional<quorvel::testing::CapturedLog> log;  // one per harness: reading it ends the capture
    std::shared_ptr<testing::ScriptedProvider> model;
    std::unique_ptr<testing::WireTurn> harness;

    // Can be called again within one test: log, model and harness are all replaced, so nothing
    // loaded in an earlier harness counts in the next. The other helpers need it to have run
    // first.
    void start(std::vector<SkillSpec> skills, std::uint32_t window, std::vector<testing::Script> replies,
               bool auto_load = true) {
        log.reset();
        // The capture opens before install, so lines logged while installing are caught as well as
        // those logged during turns.
        log.emplace("quorvel_skills", "skills-auto-load-");
        // The test keeps its own pointer to the model so that it can read the requests the model
        // has seen after the turns.
        model = std::make_shared<testing::ScriptedProvider>(std::move(replies));
        model->window = window;
        harness = std::make_unique<testing::WireTurn>(model, std::vector<std::shared_ptr<kernel::AgentTool>>{},
                                                      LoopRow{}, "auto-load");
        install(harness->root(), quorvel::testing::fake_skills(std::move(skills)), auto_load);
    }
    std::vector<std::string> skill_injections() const {
        std::vector<std::string> out;
        // Injections of other kinds are left out, so the tests can count skill texts without
        // regard to what else a turn injects.
        for (const auto& e : harness->logged<kernel::session::ev::Injected>())
            if (e.origin.kind == InjectionOrigin::Kind::Skill) out.push_back(e.text);
        return out;
    }
    // Call it once, after the last send, because reading the log ends the capture.
    std::vector<std::string> decisions() { return log->lines_with("automatic skill selection"); }
};

// The skill opts in, so it is the candidate in each test here and only the prompt, the window or
// the switch decides.
SkillSpec debugging_skill(std::string body) {
    return skills::specs::with_auto_load(skills::specs::skill("triage", "find the cause", std::move(body)),
                                         skills::SkillAutoLoad::Debugging);
}

bool has(const std::string& line, std::string_view part) { return line.find(part) != std::string::npos; }

}  // namespace auto_load_test

using auto_load_test::AutoLoadTurns;
using auto_load_test::has;

TEST_F(AutoLoadTurns, ADebuggingPromptLoadsTheSkillOnceAcrossTurns) {
    start({auto_load_test::debugging_skill("1. reproduce\n2. bisect")}, 200000,
          {testing::text_reply("on it"), testing::text_reply("again")});
    harness->send("please fix the failing test");
    harness->send("please fix the failing test");

    const std::string expected = skills::auto_load::injection_text("triage", "1. reproduce\n2. bisect");
    // Two identical prompts leave one injection: the second turn finds the text from the first and
    // skips.
    EXPECT_EQ(skill_injections(), std::vector<std::string>{expected});
    const auto seen = model->seen();
    ASSERT_EQ(seen.size(), 2u);
    bool sent = false;
    // The whole request is searched, so the test does not depend on where the skill text stands
    // among the messages.
    for (const auto& m : seen[0].messages) sent = sent || m.text == expected;
    EXPECT_TRUE(sent) << "the first request carries the skill";

    const auto lines = decisions();
    ASSERT_EQ(lines.size(), 2u);
    // The byte count covers the heading as well as the body: 110 + 22 = 132 here.
    EXPECT_TRUE(has(lines[0], "turn=1 outcome=\"loaded\" skill=\"triage\" bytes=" + std::to_string(expected.size()) +
                                  " reason=\"debugging_task\""))
        << lines[0];
    EXPECT_TRUE(has(lines[1], "turn=2 outcome=\"skipped\" skill=\"triage\" reason=\"already_loaded\"")) << lines[1];
}

TEST_F(AutoLoadTurns, TheModelWindowBoundsTheInjection) {
    struct Case {
        std::uint32_t window;
        bool loaded;
    };
    // The injection is a little over 9,000 bytes: within 16,384 but over 8,000.
    const std::string body(9000, 'x');
    for (const Case c : {Case{200000, true}, Case{64000, false}}) {
        start({auto_load_test::debugging_skill(body)}, c.window, {testing::text_reply("ok")});
        harness->send("why does the build crash? please check");
        EXPECT_EQ(skill_injections().size(), c.loaded ? 1u : 0u) << c.window;
        const auto lines = decisions();
        ASSERT_FALSE(lines.empty());
        // Only the last line is judged, so an earlier line in the capture would not disturb the
        // check.
        EXPECT_TRUE(has(lines.back(), c.loaded ? "reason=\"debugging_task\"" : "reason=\"context_budget\""))
            << lines.back();
    }
}

TEST_F(AutoLoadTurns, OtherPromptsPassUnchanged) {
    namespace pev = kernel::provider::event;
    // One scripted reply for each of the three prompts below.
    start({auto_load_test::debugging_skill("steps")}, 200000,
          {testing::text_reply("sure"), testing::text_reply("ok"), testing::text_reply("fine")});
    harness->send("translate this error message");
    // One character over the limit before the request even begins. The words "fix the crash" would
    // otherwise ask for debugging, so the expected prompt_budget shows that length is reported
    // ahead of the phrases.
    harness->send(std::string(skills::auto_load::kPromptLimit + 1, 'a') + " fix the crash");
    // The failing words stand inside backticks, which cleaning removes, so nothing is left that
    // asks for debugging.
    harness->send("look at `test failed` here");
    EXPECT_TRUE(skill_injections().empty());
    const auto lines = decisions();
    ASSERT_EQ(lines.size(), 3u) << "one decision per turn";
    // The reason follows the outcome directly, with no skill field between them: these prompts are
    // turned down without naming a candidate.
    EXPECT_TRUE(has(lines[0], "outcome=\"skipped\" reason=\"simple_task\"")) << lines[0];
    EXPECT_TRUE(has(lines[1], "outcome=\"skipped\" reason=\"prompt_budget\"")) << lines[1];
    EXPECT_TRUE(has(lines[2], "outcome=\"skipped\" reason=\"no_confident_match\"")) << lines[2];
}

TEST_F(AutoLoadTurns, SwitchedOffItLogsOnceAndLoadsNothing) {
    start({auto_load_test::debugging_skill("steps")}, 200000, {testing::text_reply("ok")}, /*auto_load=*/false);
    // The same prompt and an opted-in skill load in the first test of this fixture, so the switch
    // is the only thing holding it back.
    harness->send("please fix the failing test");
    EXPECT_TRUE(skill_injections().empty());
    const auto lines = decisions();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(has(lines[0], "outcome=\"disabled\" reason=\"configured_off\"")) << lines[0];
}

}  // namespace quorvel::harness::skill_auto_load
