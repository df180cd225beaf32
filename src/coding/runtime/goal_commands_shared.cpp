// The refusals, the first round and the turn settling of the goal and loop commands.
#include "coding/runtime/goal_commands_shared.hpp"

#include <utility>

#include "coding/runtime/goal_checkpoint_upkeep.hpp"
#include "coding/runtime/live_state.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/stop_command.hpp"

namespace quorvel::coding::runtime::goal_loop {

// Holds the checks and turn handling that starting and clearing a goal or loop have in common. A
// refusal function returns the error to answer with, or nullopt when the command may go on. The
// first round travels as an ordinary Deliver command tagged with its owner, while a clear drops
// the live extras and settles the turn.
std::optional<RuntimeError> follow_up_refusal(const RuntimeState& state) {
    if (state.follow_up) return RuntimeError::command_refused(std::string(kFollowUpPending));
    return std::nullopt;
}

// The first matching check decides the answer, so a stale generation is reported as busy even when
// the parts are missing too.
std::optional<RuntimeError> runtime_refusal(const RuntimeState& state, std::uint64_t generation) {
    if (generation != state.generation || state.quiesced) return RuntimeError::busy();
    if (!state.parts) return RuntimeError::unavailable();
    if (!state.agent_ready) {
        if (state.provider_reason != kNoProviderReason)
            return RuntimeError::provider_unavailable(static_cast<ProviderUnavailableReason>(state.provider_reason));
        return RuntimeError::unavailable();
    }
    if (state.active_turn && !state.held_turn) return RuntimeError::busy();
    return std::nullopt;
}

// The generation is read at sending time, so a command still queued after a generation change
// carries the old number.
void deliver_first_round(const RuntimeState& state, const std::shared_ptr<RuntimeCommandSender>& sender,
                         std::uint64_t owner, std::string text, std::vector<kernel::ImageContent> images) {
    // Without a sender the round is not sent, and the caller gets no sign of it.
    if (!sender) return;
    auto [reply, answer] = async::make_oneshot<RuntimeAnswer<DeliverReceipt>>();
    (void)answer;  // nobody waits for the first round's receipt
    (void)sender->try_send(RuntimeCommand{command::Deliver{state.generation, std::nullopt, std::nullopt, std::nullopt,
                                                           std::nullopt, std::nullopt, std::move(text),
                                                           std::move(images), std::move(reply), owner}});
}

void forget_turn_extras(RuntimeState& state) {
    reset_live_state(state, state.generation);
    state.follow_up.reset();
}

std::optional<RuntimeError> checkpoint_refusal(const RuntimeState& state) { return goal_checkpoint::failure_error(state); }

// An engaged optional means failure here, which lets callers write the save and its error branch
// as one condition.
std::optional<RuntimeError> save_checkpoint(RuntimeState& state) {
    auto saved = goal_checkpoint::save_for_reply(state);
    if (saved) return std::nullopt;
    return saved.error();
}

std::optional<RuntimeError> settle_turn(RuntimeState& state) {
    if (state.held_turn) {
        std::optional<HeldTurn> held = std::exchange(state.held_turn, std::nullopt);
        if (!state.turn_in_flight) turn::release_held(state, std::move(*held));
        return std::nullopt;
    }
    if (!state.active_turn) return std::nullopt;
    if (turn::interrupt(state)) {
        state.cancellation_pending = true;
        return std::nullopt;
    }
    // The agent did not get the interrupt, so it is marked not ready; runtime_refusal then turns
    // away later starts.
    state.agent_ready = false;
    publish_phase(state, RuntimePhase::Stopped);
    return RuntimeError::delivery_failed();
}

}  // namespace quorvel::coding::runtime::goal_loop
