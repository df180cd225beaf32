// What the turn loop reads before a request (provider, tool definitions) and the reply metadata.
#include "harness/request_inputs.hpp"

#include <limits>

#include "base/hash.hpp"
#include "harness/diagnostics.hpp"
#include "harness/toolbox.hpp"

namespace quorvel::harness {

namespace seams {
// Gathers tool definitions for a model request, describes the reply that came back and reduces
// text to a short hash. Definitions are copied under the toolbox's read lock, so the result stays
// valid after later changes there. The metadata combines the reply and the session with the turn,
// round and timing the caller supplies.
std::vector<kernel::ToolDef> tool_definitions(const plexus::Toolbox& toolbox) {
    std::vector<kernel::ToolDef> defs;
    auto entries = toolbox.entries.read();
    for (const auto& [name, entry] : *entries)
        if (!entry.switched_off && entry.tool) defs.push_back(entry.definition);
    return defs;
}
}  // namespace seams

namespace message_meta {
kernel::MessageMeta build(const Session& session, std::uint32_t context_window, const LlmReply& reply,
                          std::uint64_t turn, std::uint32_t round, std::chrono::nanoseconds elapsed) {
    kernel::MessageMeta meta;
    // Tool calls win over truncation: a cut-off reply that still carries calls is reported as
    // "tool_calls".
    meta.finish_reason = !reply.tool_calls.empty() ? "tool_calls" : reply.truncated ? "length" : "stop";
    meta.provider_model = reply.response_model;
    meta.provider_response_id = reply.response_id;
    meta.session_id = session.id();
    meta.elapsed_ms = diagnostics::elapsed_ms(elapsed);
    if (reply.usage.reported) meta.tokens = reply.usage.tokens;
    meta.ctx_window = context_window;
    meta.used_tokens = reply.usage.reported ? reply.usage.tokens.prompt : 0;
    // The zero check avoids dividing by an unknown window; 50000 prompt tokens in a window of
    // 200000 give 0.25.
    meta.utilization = context_window == 0 ? 0.0f
                                           : static_cast<float>(meta.used_tokens) / static_cast<float>(context_window);
    meta.round = round;
    meta.turn_id = turn;
    // This reads the log's largest id and reserves nothing, so the number moves on only once a
    // message carrying it is committed.
    meta.request_id = session::next_request_id(session);
    meta.reasoning_elapsed_ms = 0;
    return meta;
}
}  // namespace message_meta

namespace text {
std::string fingerprint(std::string_view text) {
    std::string bytes(text);
    bytes.push_back(static_cast<char>(0xFF));
    return hash::hex16(hash::siphash13(bytes));
}
}  // namespace text

}  // namespace quorvel::harness
