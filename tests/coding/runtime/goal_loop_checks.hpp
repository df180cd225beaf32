// Driving the goal and loop commands of a scripted runtime: starting and clearing either, and
// reading the progress they publish.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coding/runtime/live_event.hpp"
#include "coding/runtime/runtime_command.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime::goal_loop_checks {

using quorvel::testing::ScriptedRuntime;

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
