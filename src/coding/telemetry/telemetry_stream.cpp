// Completing and handing on the coding runtime's telemetry events.
#include "coding/telemetry/telemetry_stream.hpp"

#include "base/utf8.hpp"

namespace quorvel::coding::telemetry {

TelemetryScope TelemetryStream::scope_at(const TelemetryNumbers& numbers) const {
    TelemetryScope scope = scope_;
    scope.turn = numbers.turn;
    scope.round = numbers.round;
    scope.request = numbers.request;
    return scope;
}

void TelemetryStream::emit(LlmChatEvent event) const {
    if (!sink_) return;
    // Cut after redacting, so that no part of a secret survives at the cut. A server's body may hold
    // bytes that are not UTF-8; the event carries text a sink can serialise, so they become U+FFFD.
    if (event.error_data)
        event.error_data = std::string(utf8::truncate_scalars(
            config::redact_secrets(secrets_, utf8::decode_lossy(*event.error_data)), kErrorDataChars));
    sink_->track_llm_chat(scope_at(numbers()), event);
}

void TelemetryStream::emit(const ToolCallEvent& event, const TelemetryNumbers& at) const {
    if (!sink_) return;
    sink_->track_tool_call(scope_at(at), event);
}

}  // namespace quorvel::coding::telemetry
