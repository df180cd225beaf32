// What the turn loop reads before a request (provider, tool definitions) and the reply metadata.
#include "harness/request_inputs.hpp"

#include <limits>

#include "harness/diagnostics.hpp"
#include "harness/toolbox.hpp"

namespace quorvel::harness {

namespace seams {
std::vector<kernel::ToolDef> tool_definitions(const plexus::Toolbox& toolbox) {
    std::vector<kernel::ToolDef> defs;
    auto entries = toolbox.entries.read();
    for (const auto& [name, entry] : *entries)
        if (!entry.switched_off && entry.tool) defs.push_back(kernel::tool_def(*entry.tool));
    return defs;
}
}  // namespace seams

namespace message_meta {
kernel::MessageMeta build(const Session& session, std::uint32_t context_window, const LlmReply& reply,
                          std::uint64_t turn, std::uint32_t round, std::chrono::nanoseconds elapsed) {
    kernel::MessageMeta meta;
    meta.finish_reason = !reply.tool_calls.empty() ? "tool_calls" : reply.truncated ? "length" : "stop";
    meta.provider_model = reply.response_model;
    meta.provider_response_id = reply.response_id;
    meta.session_id = session.id();
    meta.elapsed_ms = diagnostics::elapsed_ms(elapsed);
    if (reply.usage.reported) meta.tokens = reply.usage.tokens;
    meta.ctx_window = context_window;
    meta.used_tokens = reply.usage.reported ? reply.usage.tokens.prompt : 0;
    meta.utilization = context_window == 0 ? 0.0f
                                           : static_cast<float>(meta.used_tokens) / static_cast<float>(context_window);
    meta.round = round;
    meta.turn_id = turn;
    meta.request_id = session::next_request_id(session);
    meta.reasoning_elapsed_ms = 0;
    return meta;
}
}  // namespace message_meta

namespace text {
namespace {
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                  v3 = 0x7465646279746573ULL;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void block(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};
}  // namespace

std::string fingerprint(std::string_view text) {
    std::string bytes(text);
    bytes.push_back(static_cast<char>(0xFF));
    SipState s;  // keys are 0, so the initial constants stand as they are
    const std::size_t len = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        std::uint64_t m = 0;
        for (int k = 0; k < 8; ++k) m |= std::uint64_t(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
        s.block(m);
    }
    std::uint64_t last = std::uint64_t(len & 0xFF) << 56;
    for (std::size_t k = 0; i + k < len; ++k) last |= std::uint64_t(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    s.block(last);
    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    std::uint64_t h = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int k = 15; k >= 0; --k, h >>= 4) out[k] = kHex[h & 0xF];
    return out;
}
}  // namespace text

}  // namespace quorvel::harness
