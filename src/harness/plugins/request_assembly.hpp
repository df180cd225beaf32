// A model request assembled from the session log, and the checks made on it before it is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harness/session.hpp"
#include "kernel/request.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness::agent_request {

struct Assembled {
    std::vector<kernel::Message> messages;
    std::vector<kernel::ToolDef> tools;
    bool has_prompt = false;  // messages[0] is the system prompt
};

// The system prompt, the model-visible conversation from the log and the tool definitions.
Assembled assemble(const plexus::Context& ctx, const Session& session);

// None when every request message (but the prompt) is in the log; else the failure text.
std::optional<std::string> check_log_invariant(const Assembled& request, const Session& session);

// The byte allowance for pinned task specifications: a quarter of the context window, at most 64 KiB.
constexpr std::uint64_t task_spec_allowance(std::uint32_t context_window) {
    return context_window / 4 < 65536u ? context_window / 4 : 65536u;
}

// None when every pinned task specification is in the request and they fit the allowance.
std::optional<std::string> check_task_specs(const std::vector<kernel::Message>& messages,
                                            const std::vector<LogRecord>& events, std::uint32_t context_window);
// The same over the session's log, which is copied only when it pins specifications.
std::optional<std::string> check_task_specs(const std::vector<kernel::Message>& messages, const Session& session,
                                            std::uint32_t context_window);

// With QUORVEL_DUMP_REQUEST naming a file, appends one line describing the request; never fails.
void dump_request(const Assembled& request, const Session& session);

}  // namespace quorvel::harness::agent_request
