// What the recovery rows share: notices in the agent's log, the rebuilt request and the shared budget.
#include "harness/plugins/recovery.hpp"

#include <variant>

#include "base/log.hpp"
#include "harness/agent.hpp"
#include "harness/plugins/request_assembly.hpp"
#include "harness/session.hpp"
#include "plexus/core.hpp"
#include "plexus/scope.hpp"

namespace quorvel::harness::recovery {

namespace {

// Gives request-recovery handlers their common steps: choosing the context to act in, drawing a
// wait from the budget the request carries, writing a notice to the owning agent's log and
// rebuilding the messages from that log. The functions that touch the log find the agent through
// the realm of the given context, so the context chosen decides whose log is used. Budget draws
// are logged under one target whether granted or refused, and a refusal comes back as text that
// can be joined to an error message.
constexpr std::string_view kRecoveryTarget = "quorvel_harness::recovery";

// Rounds towards zero, so 1,999,999 ns is shown as 1 ms and a wait under a millisecond as 0. The
// value must not be negative, since the cast to unsigned would turn it into a huge number.
std::uint64_t as_ms(std::chrono::nanoseconds d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

void commit_notice(const plexus::Context& ctx, kernel::session::NoticeKind kind, std::string detail,
                   std::optional<kernel::session::RetryAttempt> retry) {
    AgentRef owner = agent::realm_owner(ctx.core(), ctx.realm());
    if (!owner) return;
    Session& log = *owner->session();
    session::commit(ctx.core(), ctx.realm(), log,
                    kernel::session::ev::Notice{log.turn(), kind, std::move(detail), std::move(retry)});
}

void reassemble_request(LlmRequest& request, const plexus::Context& ctx) {
    AgentRef owner = agent::realm_owner(ctx.core(), ctx.realm());
    // The log of the realm's owning agent wins; the session stored on the request serves only when
    // the realm has no owner. With neither, the request is left untouched.
    std::shared_ptr<Session> log = owner ? owner->session() : request.session;
    if (!log) return;
    std::vector<kernel::Message>& messages = request.request.messages;
    // System, System, synthetic System, User gives `keep` = 2: the synthetic message and
    // everything after it are replaced.
    std::size_t keep = 0;
    while (keep < messages.size() && messages[keep].role == kernel::Role::System && !messages[keep].synthetic) ++keep;
    // Assembling before the resize leaves the old messages whole if assembly throws. Only the
    // messages are taken from the result; the request keeps the tools it already had.
    agent_request::Assembled fresh = agent_request::assemble(ctx, *log);
    // assemble() puts the prompt at index 0 when there is one. Skipping it keeps a second prompt
    // from following the system messages kept above.
    std::size_t skip = fresh.has_prompt ? 1 : 0;
    messages.resize(keep);
    messages.insert(messages.end(), std::make_move_iterator(fresh.messages.begin() + static_cast<std::ptrdiff_t>(skip)),
                    std::make_move_iterator(fresh.messages.end()));
}

std::optional<std::string> reserve_shared_budget(const LlmRequest& request, std::chrono::nanoseconds wait,
                                                 std::string_view reason) {
    if (!request.recovery_budget) return std::nullopt;
    // The draw is made here, before anything is logged. This function only reserves the time;
    // sleeping through the wait is left to the caller.
    kernel::RecoveryDraw draw = request.recovery_budget->reserve_wait(wait);
    if (const auto* granted = std::get_if<kernel::RecoveryBudgetSnapshot>(&draw)) {
        QV_INFO(kRecoveryTarget, "shared request recovery scheduled", {"turn", request.turn}, {"round", request.step},
                {"reason", std::string(reason)}, {"attempts", granted->attempts},
                {"max_attempts", granted->max_attempts}, {"wait_ms", as_ms(wait)},
                {"reserved_wait_ms", as_ms(granted->reserved_wait)}, {"max_wait_ms", as_ms(granted->max_wait)});
        return std::nullopt;
    }
    const auto& out = std::get<kernel::RecoveryExhausted>(draw);
    const kernel::RecoveryBudgetSnapshot& s = out.snapshot;
    QV_WARN(kRecoveryTarget, "shared request recovery exhausted", {"turn", request.turn}, {"round", request.step},
            {"reason", std::string(reason)}, {"attempts", s.attempts}, {"max_attempts", s.max_attempts},
            {"reserved_wait_ms", as_ms(s.reserved_wait)}, {"max_wait_ms", as_ms(s.max_wait)},
            {"requested_wait_ms", as_ms(wait)},
            {"limit", out.dimension == kernel::RecoveryDimension::Attempts ? "Attempts" : "Waiting"});
    return out.to_string();
}

plexus::Context request_context(const LlmRequest& request, const plexus::Context& fallback) {
    // The order matters: the running task's context comes before the one stored on the request,
    // and `fallback` is used only when both are absent.
    if (auto current = plexus::context::current()) return *current;
    if (request.context) return *request.context;
    return fallback;
}

std::string with_reason(const std::string& message, const std::string& why) { return message + " (" + why + ")"; }

}  // namespace quorvel::harness::recovery
