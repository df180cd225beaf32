// What the turn loop reads before a request (provider, tool definitions) and the reply metadata.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness/llm_reply.hpp"
#include "harness/session.hpp"
#include "kernel/request.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::plexus {
class Toolbox;
}

namespace quorvel::harness {

namespace service {
inline std::shared_ptr<plexus::Provider> lookup_llm(plexus::PlexusCore& core, plexus::RealmId realm) {
    return plexus::service::lookup<plexus::seams::Llm>(core, realm);
}
inline std::shared_ptr<plexus::Provider> lookup_llm_utility(plexus::PlexusCore& core, plexus::RealmId realm) {
    return plexus::service::lookup<plexus::seams::LlmUtility>(core, realm);
}
}  // namespace service

namespace seams {
// Every tool that is not switched off, in the toolbox's order.
std::vector<kernel::ToolDef> tool_definitions(const plexus::Toolbox& toolbox);
}  // namespace seams

namespace message_meta {
kernel::MessageMeta build(const Session& session, std::uint32_t context_window, const LlmReply& reply,
                          std::uint64_t turn, std::uint32_t round, std::chrono::nanoseconds elapsed);
}  // namespace message_meta

namespace text {
// SipHash-1-3 (keys 0) over the bytes and a 0xFF byte, as 16 lower-case hex digits.
std::string fingerprint(std::string_view text);
}  // namespace text

}  // namespace quorvel::harness
