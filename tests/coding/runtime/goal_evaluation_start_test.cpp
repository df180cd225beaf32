// The evaluator's model choice and the documents of one evaluation.
#include "coding/runtime/goal_evaluation_start.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"

#include "coding/on_harness/assembly_fixture.hpp"
#include "config/config.hpp"
#include "harness/prompts.hpp"
#include "plexus/app.hpp"
#include "plexus/service.hpp"
#include "config/model_resolution.hpp"
#include "goal_history_fixture.hpp"
#include "harness/scripted.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace gh = goal_history;

// Checks how a goal evaluation picks its model, gathers its documents and delivers its verdict.
// The helpers build a configuration with two providers, "main" and "judge", and a builder that
// records which models it is asked for and can refuse some. Later tests pass a goal and its
// history to start_goal_evaluation and read the outcome from a channel. That outcome carries a
// ticket made of the number given at the start, the goal's id and its recovery generation.
// Scripted providers stand in for the model, so the request can be inspected or left hanging.
config::ProviderConfig evaluation_provider_entry(std::string model) {
    config::ProviderConfig entry;
    entry.type = "openai";
    entry.model = std::move(model);
    entry.base_url = "http://127.0.0.1:9/v1";
    return entry;
}

// The runtime on model "main-1"; the configuration names `evaluator` as its evaluator model.
RuntimeConfig evaluation_config(std::optional<std::string> evaluator) {
    auto file = std::make_shared<config::Config>();
    file->providers["main"] = evaluation_provider_entry("main-1");
    file->providers["judge"] = evaluation_provider_entry("judge-1");
    file->evaluator_provider = std::move(evaluator);
    RuntimeConfig config;
    // Resolved before the configuration is moved into the settings below, since that move leaves
    // the local pointer empty.
    auto own = config::resolve_model(*file, "main");
    EXPECT_TRUE(own) << own.error().message();
    config.settings.model = std::move(*own);
    config.settings.config = std::move(file);
    return config;
}

// Builds a provider named after the model, failing for the models in `failing`.
ProviderBuilder evaluation_factory(std::vector<std::string> failing, std::vector<std::string>* asked) {
    // The failing list is copied into the builder, but the record of asked models is a bare
    // pointer, so that vector must outlive the builder.
    return [failing, asked](const RuntimeConfig& config) -> ProviderOutcome {
        // The model is read from the configuration passed in on each call, so the record shows
        // which model the caller had put there.
        const std::string model = config.settings.model ? config.settings.model->model : "";
        // Recorded before the refusal check, so failed attempts are listed too.
        asked->push_back(model);
        for (const std::string& bad : failing)
            if (bad == model) return capabilities::coding::ProviderFailure{{}, "cannot build " + model};
        capabilities::coding::BuiltProvider built;
        built.provider = on_harness::test::named_provider(model);
        return built;
    };
}

TEST(GoalEvidence, EvaluatorModelIsTheConfiguredOneOrTheRuntimesOwn) {
    struct Case {
        const char* name;
        std::optional<std::string> evaluator;
        std::vector<std::string> failing;
        std::optional<std::string> chosen;
        std::vector<std::string> asked;
    };
    // Two kinds of fallback are told apart by the last column. A blank or unresolvable name goes
    // straight to the runtime's own model, so only "main-1" is asked for. A configured model that
    // resolves but cannot be built is tried first, giving "judge-1" and then "main-1".
    const std::vector<Case> cases = {
        {"the configured model", "judge", {}, "judge-1", {"judge-1"}},
        {"none configured", std::nullopt, {}, "main-1", {"main-1"}},
        {"a blank name", "  ", {}, "main-1", {"main-1"}},
        {"a name that does not resolve", "missing", {}, "main-1", {"main-1"}},
        {"the configured model fails to build", "judge", {"judge-1"}, "main-1", {"judge-1", "main-1"}},
        {"neither builds", "judge", {"judge-1", "main-1"}, std::nullopt, {"judge-1", "main-1"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> asked;
        const auto provider =
            evaluator_provider(evaluation_config(c.evaluator), evaluation_factory(c.failing, &asked));
        // A null provider is mapped to an empty optional, which is the expected value when neither
        // model builds.
        EXPECT_EQ(provider ? std::optional<std::string>(std::string(provider->model())) : std::nullopt, c.chosen)
            << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
    }
    // An empty builder yields no provider, even with a resolvable evaluator name.
    EXPECT_EQ(evaluator_provider(evaluation_config("judge"), ProviderBuilder{}), nullptr);
}

TEST(GoalEvidence, EvaluationDocumentsComeFromTheGoalAndTheHistory) {
    // The variable shares its name with the namespace; this compiles because a name before :: is
    // looked up among namespaces and types, not variables.
    GoalController goal = goal::new_state(1, "tests pass", 0, 0, Clock::MonoTime{});
    goal.last_reason = "Two tests still fail.";
    std::vector<kernel::Message> history = {gh::user("Make the tests pass")};
    gh::add_call(history, "t", "bash", R"({"command":"cargo test"})", "test result: ok");
    history.push_back(gh::assistant("Done."));

    struct Case {
        std::uint64_t configured;
        std::int64_t seconds;
    };
    // The timeout is held between 1 and 3600 seconds: 0 becomes 1, 600 is kept and 7200 is cut to
    // 3600.
    for (const Case& c : std::vector<Case>{{0, 1}, {600, 600}, {7200, 3600}}) {
        goal.recovery_settings.evaluator_timeout_secs = c.configured;
        const EvaluationDocuments documents = evaluation_documents(goal, history, std::string("Use tabs."));
        EXPECT_EQ(documents.timeout.count(), c.seconds);
        // Each source ends up in its own document: the goal's last reason in the assistant log,
        // the project instructions in the user directions, and the tool call, found by its id "t",
        // in the supplemental evidence.
        EXPECT_NE(documents.assistant_log.find("Previous round verdict: Two tests still fail."), std::string::npos);
        EXPECT_NE(documents.user_directions.find(R"("text":"Use tabs.")"), std::string::npos);
        EXPECT_NE(documents.supplemental_evidence.find(R"("call_id":"t")"), std::string::npos);
    }
}

// Walks through each way of having no instructions before the one that has them: no app, an app
// without a prompt registry, and a registry holding some other fragment. Only the fragment keyed
// "project-instructions" is returned, so the persona text must not leak into the result.
TEST(GoalEvidence, ProjectInstructionsComeFromTheMountedPromptSeam) {
    EXPECT_EQ(mounted_project_instructions(nullptr), std::nullopt);
    plexus::App app = plexus::context::new_root_context({}, {});
    EXPECT_EQ(mounted_project_instructions(&app), std::nullopt);
    const auto prompts = harness::seams::new_prompt_registry();
    ASSERT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(app.root_context(), prompts));
    harness::seams::set_prompt_fragment(*prompts, "persona", 0, "You are a coder.");
    EXPECT_EQ(mounted_project_instructions(&app), std::nullopt);
    harness::seams::set_prompt_fragment(*prompts, "project-instructions", 1, "Use tabs.");
    EXPECT_EQ(mounted_project_instructions(&app), "Use tabs.");
}

// A goal in its second round, with a test run to show the evaluator.
struct StartedGoal {
    GoalController goal = goal::new_state(7, "all tests pass", 0, 0, Clock::MonoTime{});
    std::vector<kernel::Message> history;

    StartedGoal() {
        // A value other than the default makes the third part of the ticket recognisable in the
        // outcomes, which are expected to carry {11, 7, 3}.
        goal.recovery_generation = 3;
        goal.last_reason = "one test fails";
        history = {gh::user("Make all tests pass")};
        gh::add_call(history, "t", "bash", R"({"command":"cargo test"})", "test result: ok. 9 passed");
        history.push_back(gh::assistant("All nine pass."));
    }
};

// A missing context and a context whose only model cannot be built must end the same way, with an
// error outcome that still carries the ticket.
TEST(GoalEvidence, EvaluationWithoutAModelFailsAtOnce) {
    StartedGoal started;
    RuntimeConfig config = evaluation_config(std::nullopt);
    std::vector<std::string> asked;
    const ProviderBuilder failing = evaluation_factory({"main-1"}, &asked);
    const EvaluationContext no_model{&config, &failing, nullptr};
    // The cast gives both list elements the same pointer type; a bare nullptr beside &no_model
    // would leave the loop's list type undeducible.
    for (const EvaluationContext* context : {static_cast<const EvaluationContext*>(nullptr), &no_model}) {
        auto [sender, receiver] = async::make_unbounded_channel<EvaluatorOutcome>();
        start_goal_evaluation(11, started.goal, started.history, context, sender);
        // Reads without waiting, and no async runtime exists here, so the outcome must already be
        // in the channel when start_goal_evaluation returns.
        const auto outcome = receiver.try_recv();
        ASSERT_TRUE(outcome);
        EvaluatorOutcome expected;
        expected.verdict = EvaluatorVerdict::error("could not build evaluator provider");
        expected.ticket = {11, 7, 3};
        EXPECT_EQ(*outcome, expected);
    }
}

TEST(GoalEvidence, EvaluationSendsTheDocumentsAndDeliversTheVerdict) {
    async::Runtime runtime;
    StartedGoal started;
    // Asks for expanded evidence in this evaluation; the outcome reports it back through
    // evidence_expanded, and the evidence must already be in the first request.
    started.goal.expand_evidence_next = true;
    auto provider = std::make_shared<harness::testing::ScriptedProvider>(
        std::vector<harness::testing::Script>{harness::testing::text_reply("Verdict: yes all tests pass")});
    RuntimeConfig config = evaluation_config(std::nullopt);
    // The builder shares the test's own provider instead of making a new one, so the requests it
    // received can be read afterwards.
    const ProviderBuilder factory = [provider](const RuntimeConfig&) -> ProviderOutcome {
        capabilities::coding::BuiltProvider built;
        built.provider = provider;
        return built;
    };
    const EvaluationContext context{&config, &factory, nullptr};
    auto [sender, receiver] = async::make_unbounded_channel<EvaluatorOutcome>();
    // The closure captures by reference and is a named local because the coroutine uses those
    // captures after it suspends; a temporary closure could be gone by then. Starting the
    // evaluation inside the task also means it starts on the running runtime.
    auto run = [&]() -> async::Task<std::optional<EvaluatorOutcome>> {
        start_goal_evaluation(11, started.goal, started.history, &context, sender);
        co_return co_await receiver.recv();
    };
    const auto outcome = runtime.block_on(run());
    ASSERT_TRUE(outcome);
    // The scripted reply is "Verdict: yes all tests pass"; the parsed verdict keeps only the text
    // after "yes".
    EXPECT_EQ(outcome->verdict, EvaluatorVerdict::met("all tests pass"));
    EXPECT_EQ(outcome->ticket, (GoalTicket{11, 7, 3}));
    EXPECT_TRUE(outcome->evidence_expanded);

    const auto seen = provider->seen();
    // One request is enough when the first reply parses; its second message is the framed user
    // input, after the system instruction.
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].messages.size(), 2u);
    const std::string& framed = seen[0].messages[1].text;
    EXPECT_NE(framed.find("<<<GOAL>>>\nall tests pass\n<<<END_GOAL>>>"), std::string::npos);
    // Only the user's message appears in the directions; the assistant's reply and the tool call
    // are not listed there.
    EXPECT_NE(framed.find(R"({"messages":[{"message_index":0,"text":"Make all tests pass"}])"), std::string::npos);
    EXPECT_NE(framed.find("Previous round verdict: one test fails"), std::string::npos);
    // The evidence went into the first request, inside the assistant-log block.
    const std::size_t evidence = framed.find(R"("call_id":"t")");
    ASSERT_NE(evidence, std::string::npos);
    // Compares with the last closing marker, so the evidence is shown to lie before the end of the
    // log block.
    EXPECT_LT(evidence, framed.rfind("<<<END_ASSISTANT_LOG>>>"));
}

TEST(GoalEvidence, AResetGoalCancelsItsRunningEvaluation) {
    async::Runtime runtime;
    StartedGoal started;
    harness::testing::Script stalled;
    // The provider never answers, so cancellation is the only thing that can complete the
    // evaluation; without it the wait below would not return.
    stalled.hang = true;
    auto provider = std::make_shared<harness::testing::ScriptedProvider>(std::vector<harness::testing::Script>{stalled});
    RuntimeConfig config = evaluation_config(std::nullopt);
    const ProviderBuilder factory = [provider](const RuntimeConfig&) -> ProviderOutcome {
        capabilities::coding::BuiltProvider built;
        built.provider = provider;
        return built;
    };
    const EvaluationContext context{&config, &factory, nullptr};
    auto [sender, receiver] = async::make_unbounded_channel<EvaluatorOutcome>();
    auto run = [&]() -> async::Task<std::optional<EvaluatorOutcome>> {
        start_goal_evaluation(11, started.goal, started.history, &context, sender);
        // Resets the goal after the evaluation has started and before its outcome is awaited,
        // which cancels the pending request.
        goal::reset_recovery(started.goal, Clock::MonoTime{});
        co_return co_await receiver.recv();
    };
    const auto outcome = runtime.block_on(run());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->verdict, EvaluatorVerdict::error("evaluator cancelled by user"));
    // The outcome keeps generation 3, from when it was started, while the goal has moved on to
    // another one, so the two no longer match.
    EXPECT_EQ(outcome->ticket, (GoalTicket{11, 7, 3}));
    EXPECT_NE(started.goal.recovery_generation, 3u);
}

}  // namespace
}  // namespace quorvel::coding::runtime
