// Switching the permission mode through the runtime handle: the flags, the reminder the model gets
// with its next input, the event, and the refusals of a switch whose mode is bound to a model.
#include "coding/runtime/mode_switch.hpp"

#include <gtest/gtest.h>

#include "coding/runtime/runtime_task.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;
namespace fe = harness::frontend;

struct SwitchFlags {
    std::shared_ptr<std::atomic<bool>> plan = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> auto_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> accept_edits = std::make_shared<std::atomic<bool>>(false);

    void install(RuntimeState& state) const {
        state.parts->plan_mode = plan;
        state.parts->auto_mode = auto_;
        state.parts->accept_edits_mode = accept_edits;
    }
    std::vector<bool> read() const { return {plan->load(), auto_->load(), accept_edits->load()}; }
};

RuntimeAnswer<void> switch_to(ScriptedRuntime& runtime, SessionMode mode, std::uint64_t generation = 0) {
    auto answer = runtime.ask<void>(
        [&](auto reply) { return command::SwitchMode{generation, static_cast<std::uint8_t>(mode), std::move(reply)}; });
    if (!answer) return RuntimeError::cancelled();
    return std::move(*answer);
}

// The text of the next input's prompt as the engine got it.
std::string next_prompt_text(ScriptedRuntime& runtime) {
    auto receipt = runtime.ask<DeliverReceipt>([&](auto reply) {
        return command::Deliver{0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                "go on", {}, std::move(reply)};
    });
    if (!receipt || !*receipt) return {};
    const auto commands = runtime.script->commands();
    if (commands.empty() || !std::holds_alternative<fe::Prompt>(commands.back())) return {};
    return std::get<fe::Prompt>(commands.back()).text;
}

// A configuration whose "plan" mode is bound to a catalogue model with the given effort levels.
std::shared_ptr<config::Config> plan_bound_config(std::optional<std::string> effort,
                                                  std::vector<std::string> levels) {
    auto file = std::make_shared<config::Config>();
    config::ProviderConfig planner;
    planner.type = "openai";
    planner.model = "planner-1";
    planner.base_url = "http://127.0.0.1:9/v1";
    planner.reasoning_effort_levels = std::move(levels);
    file->providers["planner"] = std::move(planner);
    file->modes.plan.model = "planner";
    file->modes.plan.reasoning_effort = std::move(effort);
    return file;
}

TEST(ModeSwitch, UnboundSwitchesFlipTheFlagsRemindTheModelAndAnnounceTheMode) {
    struct Case {
        const char* name;
        SessionMode from;
        SessionMode to;
        std::vector<bool> flags;  // plan, auto, accept-edits
        std::string reminder;
    };
    const std::vector<Case> cases = {
        {"build to auto", SessionMode::build, SessionMode::auto_, {false, true, false},
         "<system-reminder>The person switched from build mode to auto mode: you may edit files and run commands; "
         "the person is no longer asked before tools run.</system-reminder>"},
        {"auto to accept-edits", SessionMode::auto_, SessionMode::accept_edits, {false, false, true},
         "<system-reminder>The person switched from auto mode to accept-edits mode: you may edit files and run "
         "commands; file edits are applied without asking, other risky actions still ask.</system-reminder>"},
        {"plan to build", SessionMode::plan, SessionMode::build, {false, false, false},
         "<system-reminder>The person switched from plan mode to build mode: you may edit files and run commands; "
         "risky actions ask the person for approval first.</system-reminder>"},
        {"build to plan", SessionMode::build, SessionMode::plan, {true, false, false},
         "<system-reminder>The person switched from build mode to plan mode: investigate with read-only tools and "
         "present a plan; do not edit files.</system-reminder>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SwitchFlags flags;
        ScriptedRuntimeOptions options;
        options.prepare = [&](RuntimeState& state) {
            flags.install(state);
            set_mode_flags(*state.parts, c.from);
        };
        ScriptedRuntime runtime(std::move(options));
        const RuntimeAnswer<void> switched = switch_to(runtime, c.to);
        ASSERT_TRUE(switched) << switched.error().display();
        EXPECT_EQ(flags.read(), c.flags);
        const auto events = runtime.queued_events();
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(std::get<live::ModeChanged>(events[0]).mode, static_cast<std::uint8_t>(c.to));
        EXPECT_NE(next_prompt_text(runtime).find(c.reminder), std::string::npos);
    }
}

TEST(ModeSwitch, TheSameModeOrARefusalChangesNothing) {
    SwitchFlags flags;
    ScriptedRuntimeOptions options;
    options.prepare = [&](RuntimeState& state) {
        flags.install(state);
        set_mode_flags(*state.parts, SessionMode::auto_);
    };
    ScriptedRuntime runtime(std::move(options));
    ASSERT_TRUE(switch_to(runtime, SessionMode::auto_));
    const RuntimeAnswer<void> stale = switch_to(runtime, SessionMode::plan, 4);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), RuntimeError::busy());
    EXPECT_EQ(flags.read(), (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(runtime.queued_events().empty());
    EXPECT_EQ(next_prompt_text(runtime), "go on") << "no reminder waits for the model";

    ScriptedRuntimeOptions no_parts;
    no_parts.prepare = [](RuntimeState& state) { state.parts.reset(); };
    ScriptedRuntime bare(std::move(no_parts));
    const RuntimeAnswer<void> unavailable = switch_to(bare, SessionMode::plan);
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error(), RuntimeError::unavailable());
}

TEST(ModeSwitch, ABoundModeIsRefusedBeforeAnyChangeWhenItsModelOrEffortCannotBeUsed) {
    struct Case {
        const char* name;
        std::optional<std::string> effort;
        std::vector<std::string> levels;
        bool question_waits;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"a question waits", std::nullopt, {}, true, "Stop the current task before changing a mode-bound model"},
        {"effort default, provider without effort", "default", {}, false,
         "Model planner does not support reasoning effort default"},
        {"effort not offered", "xhigh", {"low", "high"}, false, "Model planner does not support reasoning effort xhigh"},
        {"effort default passes, then a question waits", "default", {"low"}, true,
         "Stop the current task before changing a mode-bound model"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SwitchFlags flags;
        ScriptedRuntimeOptions options;
        options.prepare = [&](RuntimeState& state) {
            flags.install(state);
            state.config.settings.config = plan_bound_config(c.effort, c.levels);
            if (c.question_waits) {
                state.active_turn = 1;
                state.open_requests[3] = "request_user_input";
            }
        };
        ScriptedRuntime runtime(std::move(options));
        const RuntimeAnswer<void> switched = switch_to(runtime, SessionMode::plan);
        ASSERT_FALSE(switched);
        EXPECT_EQ(switched.error().kind(), RuntimeError::Kind::ReconfigureFailed);
        EXPECT_EQ(switched.error().text(), c.refusal);
        EXPECT_EQ(flags.read(), (std::vector<bool>{false, false, false}));
        EXPECT_TRUE(runtime.queued_events().empty());
    }
}

TEST(ModeSwitch, AnUnknownBoundModelIsNamedInTheRefusal) {
    ScriptedRuntimeOptions options;
    options.prepare = [](RuntimeState& state) {
        auto file = std::make_shared<config::Config>();
        file->modes.plan.model = "nowhere";
        state.config.settings.config = file;
    };
    ScriptedRuntime runtime(std::move(options));
    const RuntimeAnswer<void> switched = switch_to(runtime, SessionMode::plan);
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().text().rfind("Mode model nowhere: ", 0), 0U) << switched.error().text();
}

}  // namespace
}  // namespace quorvel::coding::runtime
