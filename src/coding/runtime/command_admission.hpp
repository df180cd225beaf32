// Admission of runtime commands before their handlers, refusals on each command's own reply, and
// the drain of the command channel at stop.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/async/channel.hpp"
#include "coding/runtime/live_emitter.hpp"
#include "coding/runtime/runtime_command.hpp"
#include "coding/runtime/runtime_error.hpp"

namespace quorvel::coding::runtime {

// The code a refused context request is published with.
inline constexpr std::uint8_t kRefusedAtAdmission = 2;
inline constexpr std::uint8_t kDrainedAtStop = 1;

// Answers the command's reply with `error`, whatever its tag: tag 0's reply, which has no error
// form, is closed unanswered; a context request is published as a context-usage event with `code`;
// tags 3 and 48 are dropped.
void answer_with_error(RuntimeCommand command, LiveEmitter& emitter, std::uint8_t code, const RuntimeError& error);

// Tags that pass while an MCP reconnect is in flight (tag 23 only to cancel the reconnect).
bool passes_during_reconnect(const RuntimeCommand& command);

struct AdmissionState {
    bool stopped = false;  // a stop reason is recorded
    bool reconnect_in_flight = false;
};

// The command when it may go to its handler; otherwise it has been answered here.
std::optional<RuntimeCommand> admit_command(RuntimeCommand command, const AdmissionState& state,
                                            LiveEmitter& emitter);

// Closes the receiver and answers every queued command `Unavailable` (context requests with code 1).
void drain_commands(async::Receiver<RuntimeCommand>& commands, LiveEmitter& emitter);

// The tags whose handlers this runtime does not have yet; each is answered `CommandRefused`.
std::span<const std::uint8_t> refused_command_tags();
bool command_is_refused(std::uint8_t tag);
// "runtime command PauseGoal is not supported by this runtime"
RuntimeError refused_command_error(std::uint8_t tag);

}  // namespace quorvel::coding::runtime
