// Operations the runtime's handlers share: ending the goal and the loop together, the binding's
// identity and errors, the live provider's label and the configuration's change key.
#include "coding/runtime/shared_operations.hpp"

#include <string>
#include <utility>

#include "capabilities/session/store_error.hpp"
#include "config/fingerprint.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

bool end_goal_and_loop_dropping_held_turn(RuntimeState& state, std::string_view reason) {
    const std::string text(reason);
    bool ended = false;
    if (std::optional<GoalController> goal = std::exchange(state.goal, std::nullopt)) {
        finish_goal(state, *goal, GoalOutcome::Failed, text);
        ended = true;
    }
    if (std::optional<LoopController> loop = std::exchange(state.loop, std::nullopt)) {
        emit(state, loop::end(*loop, text, state.clock->mono_now()));
        ended = true;
    }
    if (state.loop_active) state.loop_active->store(false);
    state.loop_wakeup.reset();
    state.held_turn.reset();
    return ended;
}

bool end_goal_and_loop(RuntimeState& state, RuntimePhase phase, std::string_view reason) {
    std::optional<HeldTurn> held = std::exchange(state.held_turn, std::nullopt);
    const bool ended = end_goal_and_loop_dropping_held_turn(state, reason);
    if (held) {
        live::TurnEnded released;
        released.turn = state.active_turn.value_or(0);
        released.code = static_cast<std::uint8_t>(kernel::StopReason::Cancelled);
        released.totals = held->totals;
        emit(state, std::move(released));
        // Only the held turn ends here; a turn still running stays marked so that the caller's
        // cancellation reaches it and its end is published when the agent stops.
        state.active_turn.reset();
        state.turn_end_code = kNoTurnEndCode;
    }
    publish_phase(state, phase);
    return ended;
}

RuntimeBinding binding_identity(std::uint64_t generation, const RuntimeState& state) {
    RuntimeBinding binding;
    binding.working_dir = state.config.settings.working_dir;
    if (state.parts) binding.session_id = state.parts->session.session_id;
    binding.generation = generation;
    return binding;
}

RuntimeError binding_error(const Error& io_error) {
    if (const auto* store = capabilities::session::store_error(io_error)) {
        if (const auto* in_use = store->as<capabilities::session::store_err::SessionInUse>())
            return RuntimeError::session_in_use(in_use->id);
    }
    return RuntimeError::reconfigure_failed(io_error.to_string());
}

std::optional<std::string> label_source_text(const parts::ProviderSlot& provider) {
    if (!provider) return std::nullopt;
    auto held = provider->lock();
    if (!*held || !**held) return std::nullopt;
    return std::string((**held)->model());
}

Result<std::string> config_json(config::Config config) { return config::config_fingerprint(config); }

}  // namespace quorvel::coding::runtime
