// The loop's start and clear commands.
#include "coding/runtime/loop_commands.hpp"

#include <utility>

#include "coding/runtime/goal_commands_shared.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/shared_operations.hpp"

namespace quorvel::coding::runtime {

namespace loop_commands_detail {

// Replaces or ends the one loop held in the runtime state and answers the request that asked for
// it. Starting ends the old goal or loop, then empties both wake-up queues, and only then installs
// the new loop and delivers its first round. Clearing takes the loop out first and answers after
// the turn is settled. Both refuse before they change the loop.
constexpr std::string_view kSupersededByLoop = "superseded by /loop";

void discard_waiting_wakeups(RuntimeState& state) {
    state.loop_wakeups.discard_waiting();
    bool ended = false;
    while (state.wakeups.try_recv(ended)) {
    }
}

LoopController new_loop(RuntimeState& state, command::StartLoop& request) {
    LoopController loop;
    // Timer wake-ups carry the id of their loop, so a fresh one makes a late wake-up of an earlier
    // loop fail the comparison in take_loop_wakeup.
    loop.id = ++state.goal_loop_ids;
    loop.prompt = request.prompt;
    loop.interval_secs = request.interval_secs;
    loop.started_at = state.clock->mono_now();
    loop.started_wall = state.clock->wall_now();
    loop.round_limit = state.config.settings.loop_max_rounds;
    loop.active = true;
    return loop;
}

}  // namespace loop_commands_detail

void start_loop(RuntimeState& state, command::StartLoop& request) {
    namespace d = loop_commands_detail;
    std::optional<RuntimeError> refusal = goal_loop::follow_up_refusal(state);
    if (!refusal) refusal = goal_loop::runtime_refusal(state, request.generation);
    if (refusal) {
        (void)request.reply.send(std::move(*refusal));
        return;
    }
    (void)end_goal_and_loop(state, RuntimePhase::Idle, d::kSupersededByLoop);
    d::discard_waiting_wakeups(state);
    LoopController loop = d::new_loop(state, request);
    // While this flag is set the wake-up tool accepts requests, so it goes up before the first
    // round is delivered.
    if (state.loop_active) state.loop_active->store(true);
    emit(state, loop::progress_snapshot(loop, state.clock->mono_now()));
    const std::uint64_t loop_id = loop.id;
    state.loop = std::move(loop);
    (void)request.reply.send(RuntimeAnswer<void>());
    goal_loop::deliver_first_round(state, request.sender, loop_id, request.prompt, {});
}

void clear_loop(RuntimeState& state, command::ClearLoop& request) {
    if (request.generation != state.generation) {
        (void)request.reply.send(RuntimeError::unavailable());
        return;
    }
    goal_loop::forget_turn_extras(state);
    // Without a loop nothing is published, but the request still goes on to settle the turn and
    // gets its answer.
    if (std::optional<LoopController> loop = std::exchange(state.loop, std::nullopt)) {
        emit(state, loop::end(*loop, std::string(goal_loop::kClearedByUser), state.clock->mono_now()));
    }
    if (state.parts && state.loop_active) state.loop_active->store(false);
    // A wake-up request kept from the cleared loop would otherwise count as the choice of a later
    // loop's round.
    state.loop_wakeup.reset();
    if (std::optional<RuntimeError> failed = goal_loop::settle_turn(state)) {
        (void)request.reply.send(std::move(*failed));
        return;
    }
    (void)request.reply.send(RuntimeAnswer<void>());
}

}  // namespace quorvel::coding::runtime
