// Read-only status questions through the handle (the pending intervention, goal and loop
// progress) and telling question tools from acting ones.
#include "coding/runtime/status_queries.hpp"

#include <gtest/gtest.h>

#include "coding/runtime/policy_intervention.hpp"
#include "coding/runtime/question_tools.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace fe = harness::frontend;
using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;

// The runtime tests plant state through options.prepare, send a question whose command carries its
// own reply, and compare the answer with what was planted. This helper asks for the pending
// intervention and unwraps the answer in steps: whether a reply came, whether the runtime accepted
// the question, and then the record, which is null when nothing is pending. A failed question
// returns null as well, so the EXPECT is what tells the two apart. The last test needs no runtime
// and checks plain lists of tool calls.
Shared<PolicyInterventionRecord> pending_intervention_of(ScriptedRuntime& runtime) {
    auto answer = runtime.ask<Shared<PolicyInterventionRecord>>(
        [](auto reply) { return command::PendingPolicyIntervention{std::move(reply)}; });
    EXPECT_TRUE(answer && *answer);
    return answer && *answer ? **answer : nullptr;
}

TEST(StatusQueries, PendingInterventionUntilATurnClearsIt) {
    ScriptedRuntimeOptions options;
    options.prepare = [](RuntimeState& state) {
        kernel::session::Intervention intervention;
        intervention.id = 7;
        intervention.actions = {kernel::session::InterventionAction::CompleteExternally,
                                kernel::session::InterventionAction::EndTask};
        state.pending_intervention = intervention;
    };
    ScriptedRuntime runtime(options);
    auto pending = pending_intervention_of(runtime);
    ASSERT_TRUE(pending);
    // The record keeps the id and turns the two actions into the codes 0 and 3, in the order they
    // were planted.
    EXPECT_EQ(*pending, (PolicyInterventionRecord{7, {0, 3}}));
    // The test never sets a code on the intervention, so this is the default one showing through.
    EXPECT_EQ(pending->code, kernel::session::InterventionCode::CredentialShellBlocked);

    // The start of a turn clears the intervention. Waiting for the cleared event before asking
    // again keeps the second question from being answered too early.
    runtime.script->push(fe::TurnStarted{});
    (void)runtime.events_through(live_event_tag(LiveEvent(live::PolicyInterventionCleared{})));
    EXPECT_FALSE(pending_intervention_of(runtime)) << "none once the intervention is gone";
}

TEST(StatusQueries, GoalAndLoopStatus) {
    struct Case {
        const char* name;
        bool with_loop;
        std::uint64_t generation;
        std::optional<std::string> loop_prompt;  // none: no loop snapshot; "busy": refused
    };
    // "busy" is a marker and not a prompt, so no accepted row may use it as its loop's prompt.
    // Generation 3 is not the one a new runtime has, which is why that row is refused.
    const Case cases[] = {
        {"nothing running", false, 0, std::nullopt},
        {"a loop", true, 0, "check the build"},
        {"stale generation", false, 3, "busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRuntimeOptions options;
        // A local copy lets the lambda hold a plain bool by value instead of a reference to the
        // table row.
        const bool with_loop = c.with_loop;
        options.prepare = [with_loop](RuntimeState& state) {
            if (!with_loop) return;
            state.loop.emplace();
            state.loop->prompt = "check the build";
            state.loop->active = true;
        };
        ScriptedRuntime runtime(options);
        const std::uint64_t generation = c.generation;
        auto answer = runtime.ask<Shared<GoalAndLoopStatusAnswer>>(
            [generation](auto reply) { return command::GoalAndLoopStatus{generation, std::move(reply)}; });
        ASSERT_TRUE(answer);
        if (c.loop_prompt == "busy") {
            // A refusal is still a reply: the outer answer is present and the error sits inside
            // it, so the two levels are checked one after the other.
            ASSERT_FALSE(*answer);
            EXPECT_EQ(answer->error().kind(), RuntimeError::Kind::Busy);
            continue;
        }
        ASSERT_TRUE(*answer && **answer);
        // No row plants a goal, so it is empty even when a loop is active.
        EXPECT_FALSE((**answer)->goal);
        const auto& loop = (**answer)->loop;
        // Both sides are optionals, so a missing loop equals std::nullopt and one line covers the
        // rows with and without a loop.
        EXPECT_EQ(loop ? std::optional(loop->prompt) : std::nullopt, c.loop_prompt);
    }
}

TEST(QuestionTools, OnlyQuestionsIsNoActingCall) {
    auto calls_of = [](std::vector<std::string> names) {
        std::vector<kernel::ToolCall> calls;
        // The id uses the size before the push, which gives c0, c1, c2 and so on.
        for (auto& name : names) calls.push_back({"c" + std::to_string(calls.size()), std::move(name), "{}"});
        return calls;
    };
    EXPECT_FALSE(has_acting_tool_call({}));
    EXPECT_FALSE(has_acting_tool_call(calls_of({"ask_user", "request_user_input"})));
    // One other name among the questions is enough to turn the result, while an empty list has
    // nothing that acts.
    EXPECT_TRUE(has_acting_tool_call(calls_of({"ask_user", "request_user_input", "read_file"})));
    EXPECT_TRUE(has_acting_tool_call(calls_of({"Ask_User"}))) << "names are matched exactly";
}

}  // namespace
}  // namespace quorvel::coding::runtime
