// What the recovery rows share: notices in the agent's log, the rebuilt request and the shared budget.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "harness/plugins/agent_loop_events.hpp"
#include "kernel/session/event.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness::recovery {

// Commits a `notice` of the current turn to the log of the agent that owns the context's realm;
// nothing without such an agent.
void commit_notice(const plexus::Context& ctx, kernel::session::NoticeKind kind, std::string detail,
                   std::optional<kernel::session::RetryAttempt> retry = std::nullopt);

// Keeps the request's leading system messages (up to the first message that is not one or is
// synthetic) and assembles everything after them afresh from the agent's log.
void reassemble_request(LlmRequest& request, const plexus::Context& ctx);

// Reserves `wait` from the request's shared recovery budget; none means granted (also when the
// request carries no budget), otherwise the budget's exhaustion text.
std::optional<std::string> reserve_shared_budget(const LlmRequest& request, std::chrono::nanoseconds wait,
                                                 std::string_view reason);

// The context a request's handlers act in: the running task's, else the request's own.
plexus::Context request_context(const LlmRequest& request, const plexus::Context& fallback);

// "{old} ({why})": how a recovery row says why it stopped.
std::string with_reason(const std::string& message, const std::string& why);

}  // namespace quorvel::harness::recovery
