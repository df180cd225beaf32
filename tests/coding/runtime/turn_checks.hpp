// Reading what a scripted runtime published about its turns: forwarded engine events, the last
// turn end, and the phase once the task has caught up.
#pragma once

#include <memory>
#include <vector>

#include "coding/runtime/live_event.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime::turn_checks {

// The engine events that the runtime forwarded, by kind, in order.
inline std::vector<std::size_t> forwarded_kinds(const std::vector<LiveEvent>& events) {
    std::vector<std::size_t> kinds;
    for (const auto& event : events) {
        if (const KernelEvent* forwarded = transcript_kernel_event(event)) kinds.push_back(forwarded->index());
    }
    return kinds;
}

// The last event when it is a turn end; a default record otherwise, so checks on it fail.
inline live::TurnEnded last_turn_end(const std::vector<LiveEvent>& events) {
    if (events.empty() || !std::holds_alternative<live::TurnEnded>(events.back())) return {};
    return std::get<live::TurnEnded>(events.back());
}

// The phase once the task has taken everything sent before: a command's answer proves it (the
// turn's end is published before its phase, so the event alone does not).
inline RuntimePhase settled_phase(quorvel::testing::ScriptedRuntime& runtime) {
    (void)runtime.ask<std::shared_ptr<RuntimeConfig>>(
        [](auto reply) { return command::CurrentConfig{0, std::move(reply)}; });
    return runtime.phase();
}

}  // namespace quorvel::coding::runtime::turn_checks
