// Driving the goal and loop commands of a scripted runtime: starting and clearing either, and
// reading the progress they publish.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coding/parts/rate_limit_source.hpp"
#include "coding/runtime/goal_state.hpp"
#include "coding/runtime/live_event.hpp"
#include "coding/runtime/runtime_command.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime::goal_loop_checks {

using quorvel::testing::ScriptedRuntime;

// An account whose windows come back at once (or fail); counts how often it was asked.
class ScriptedRateLimits final : public parts::RateLimitSource {
public:
    using Windows = Result<std::vector<parts::RateLimitWindow>>;
    explicit ScriptedRateLimits(Windows windows) : windows_(std::move(windows)) {}
    std::string_view debug_name() const override { return "scripted"; }
    bool serves(std::string_view provider) const override { return provider == "brevix"; }
    async::Task<Windows> windows() const override {
        ++asked;
        co_return windows_;
    }
    async::Task<Result<config::JsonValue>> spend() const override { co_return Error("no spend"); }
    async::Task<Result<config::JsonValue>> usage_figure() const override { co_return Error("no usage"); }
    mutable std::atomic<int> asked{0};

private:
    Windows windows_;
};

inline parts::RateLimitWindow limit_window(std::uint64_t seconds, std::int64_t limit) {
    parts::RateLimitWindow window;
    window.window_seconds = seconds;
    window.call_limit = limit;
    return window;
}

// The runtime's own command channel, as a front end hands it to a start command.
inline std::shared_ptr<RuntimeCommandSender> self_sender(ScriptedRuntime& runtime) {
    return std::make_shared<RuntimeCommandSender>(runtime.handle->commands);
}

inline RuntimeAnswer<void> answer_of(Result<RuntimeAnswer<void>> got) {
    if (!got) return RuntimeError::cancelled();  // no answer within the patience
    return std::move(*got);
}

inline RuntimeAnswer<void> start_loop(ScriptedRuntime& runtime, std::string prompt,
                                      std::optional<std::uint32_t> interval = std::nullopt,
                                      std::uint64_t generation = 0) {
    auto sender = self_sender(runtime);
    return answer_of(runtime.ask<void>([&](Reply<void> reply) {
        return command::StartLoop{generation, sender, std::move(prompt), interval, std::move(reply)};
    }));
}

inline RuntimeAnswer<void> clear_loop(ScriptedRuntime& runtime, std::uint64_t generation = 0) {
    return answer_of(
        runtime.ask<void>([&](Reply<void> reply) { return command::ClearLoop{generation, std::move(reply)}; }));
}

inline RuntimeAnswer<void> start_goal(ScriptedRuntime& runtime, std::string condition,
                                      std::vector<kernel::ImageContent> images = {}, std::uint64_t generation = 0) {
    auto sender = self_sender(runtime);
    return answer_of(runtime.ask<void>([&](Reply<void> reply) {
        return command::StartGoal{generation, sender, std::move(condition), std::move(images), std::move(reply)};
    }));
}

// Delivers a typed message; the answer, or `Cancelled` when none came.
inline RuntimeAnswer<DeliverReceipt> answer_of_receipt(ScriptedRuntime& runtime, std::string text) {
    auto got = runtime.ask<DeliverReceipt>([&](Reply<DeliverReceipt> reply) {
        return command::Deliver{0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::move(text), {}, std::move(reply)};
    });
    if (!got) return RuntimeError::cancelled();
    return std::move(*got);
}

inline RuntimeAnswer<void> clear_goal(ScriptedRuntime& runtime, std::uint64_t generation = 0) {
    return answer_of(
        runtime.ask<void>([&](Reply<void> reply) { return command::ClearGoal{generation, std::move(reply)}; }));
}

inline RuntimeAnswer<void> pause_goal(ScriptedRuntime& runtime, std::uint64_t generation = 0) {
    return answer_of(
        runtime.ask<void>([&](Reply<void> reply) { return command::PauseGoal{generation, std::move(reply)}; }));
}

// The goal progress records among `events`, in order.
inline std::vector<GoalProgress> goal_records(const std::vector<LiveEvent>& events) {
    std::vector<GoalProgress> found;
    for (const LiveEvent& event : events) {
        if (const auto* goal = std::get_if<live::GoalProgressChanged>(&event)) found.push_back(*goal->progress);
    }
    return found;
}

// The turn ends among `events`, in order.
inline std::vector<live::TurnEnded> turn_ends(const std::vector<LiveEvent>& events) {
    std::vector<live::TurnEnded> found;
    for (const LiveEvent& event : events)
        if (const auto* ended = std::get_if<live::TurnEnded>(&event)) found.push_back(*ended);
    return found;
}

// The kinds of the goal, loop and turn-end events among `events`, in order ("goal", "loop", "end").
inline std::vector<std::string> progress_order(const std::vector<LiveEvent>& events) {
    std::vector<std::string> order;
    for (const LiveEvent& event : events) {
        if (std::holds_alternative<live::GoalProgressChanged>(event)) order.push_back("goal");
        if (std::holds_alternative<live::LoopProgress>(event)) order.push_back("loop");
        if (std::holds_alternative<live::TurnEnded>(event)) order.push_back("end");
    }
    return order;
}

// The loop progress records among `events`, in order.
inline std::vector<live::LoopProgress> loop_records(const std::vector<LiveEvent>& events) {
    std::vector<live::LoopProgress> found;
    for (const LiveEvent& event : events) {
        if (const auto* loop = std::get_if<live::LoopProgress>(&event)) found.push_back(*loop);
    }
    return found;
}

// The text of the first user input the engine was given; empty when it got none.
inline std::string first_prompt_text(const quorvel::testing::EngineScript& script) {
    for (const EngineCommand& command : script.commands()) {
        if (const auto* prompt = std::get_if<harness::frontend::Prompt>(&command)) return prompt->text;
    }
    return {};
}

}  // namespace quorvel::coding::runtime::goal_loop_checks
