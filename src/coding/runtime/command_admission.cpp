// Admission and refusal of runtime commands.
#include "coding/runtime/command_admission.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace quorvel::coding::runtime {

namespace command_admission_detail {

// A rewind finish (43) passes too, for the same reason it passes a stop.
constexpr std::array<std::uint8_t, 13> kPassDuringReconnect = {3, 5, 7, 8, 11, 12, 18, 21, 22, 25, 32, 37, 43};

// Every tag the runtime does not serve yet.
constexpr std::array<std::uint8_t, 15> kRefusedTags = {
    12, 13, 15, 16, 18, 19, 20, 21, 22, 23, 24,
    25, 26, 27, 28};

// A rewind finish settles a transaction whose files may already be restored: refusing it after a
// stop or during a reconnect would lose its receipt and leave the tree rewound under the old
// conversation.
bool passes_after_stop(std::uint8_t tag) { return tag == 3 || tag == 43; }

template <typename T>
concept HasReply = requires(T& t) { t.reply; };

}  // namespace command_admission_detail

void answer_with_error(RuntimeCommand command, LiveEmitter& emitter, std::uint8_t code, const RuntimeError& error) {
    std::visit(
        [&](auto& request) {
            using T = std::decay_t<decltype(request)>;
            if constexpr (std::is_same_v<T, command::ListGoalQuestions>) {
                // No error form: dropping the reply closes it unanswered.
            } else if constexpr (std::is_same_v<T, command::ContextRequest>) {
                live::ContextUsage usage;
                usage.sub_kind = live::ContextUsage::kRequestNotSent;
                usage.text = std::move(request.text);
                usage.code = code;
                emit_live_event(emitter, std::move(usage));
            } else if constexpr (command_admission_detail::HasReply<T>) {
                (void)request.reply.send(error);
            }
        },
        command.request);
}

bool passes_during_reconnect(const RuntimeCommand& command) {
    if (const auto* mcp = std::get_if<command::McpServerCommand>(&command.request)) {
        return mcp->operation == command::McpServerCommand::kCancelReconnect;
    }
    const auto& pass = command_admission_detail::kPassDuringReconnect;
    return std::find(pass.begin(), pass.end(), command.tag()) != pass.end();
}

std::optional<RuntimeCommand> admit_command(RuntimeCommand command, const AdmissionState& state,
                                            LiveEmitter& emitter) {
    const std::uint8_t tag = command.tag();
    if (tag == 0 || tag == 1) return command;
    if (state.stopped && !command_admission_detail::passes_after_stop(tag)) {
        answer_with_error(std::move(command), emitter, kRefusedAtAdmission, RuntimeError::unavailable());
        return std::nullopt;
    }
    if (state.reconnect_in_flight && !passes_during_reconnect(command)) {
        answer_with_error(std::move(command), emitter, kRefusedAtAdmission, RuntimeError::busy());
        return std::nullopt;
    }
    return command;
}

void drain_commands(async::Receiver<RuntimeCommand>& commands, LiveEmitter& emitter) {
    commands.close();
    bool ended = false;
    while (auto queued = commands.try_recv(ended)) {
        answer_with_error(std::move(*queued), emitter, kDrainedAtStop, RuntimeError::unavailable());
    }
}

std::span<const std::uint8_t> refused_command_tags() { return command_admission_detail::kRefusedTags; }

bool command_is_refused(std::uint8_t tag) {
    const auto& refused = command_admission_detail::kRefusedTags;
    return std::binary_search(refused.begin(), refused.end(), tag);
}

RuntimeError refused_command_error(std::uint8_t tag) {
    return RuntimeError::command_refused("runtime command " + std::string(runtime_command_name(tag)) +
                                         " is not supported by this runtime");
}

}  // namespace quorvel::coding::runtime
