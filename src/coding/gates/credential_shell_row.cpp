// The `tool-credential-shell` row: a shell command that would read, print or pass a credential is
// asked about (`prompt`), refused and recorded as a policy intervention (`strict`), or let
// through (`off`). A strict refusal ends the turn after its round.
#include <atomic>
#include <utility>

#include "capabilities/shell/credentials.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/shell/shell_commands.hpp"
#include "capabilities/shell/write_targets.hpp"
#include "coding/gates/gate_ask.hpp"
#include "coding/gates/gate_configs.hpp"
#include "coding/gates/gate_rows.hpp"
#include "coding/gates/shell_calls.hpp"
#include "config/product_dirs.hpp"
#include "harness/agent.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "harness/tool_exec.hpp"
#include "plexus/config_record.hpp"
#include "plexus/core.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::gates {

namespace credential_shell_detail {

namespace shell = capabilities::shell;
namespace ks = kernel::session;
using shell::sensitive_path::SensitivePaths;

// Decides what happens to shell calls that would expose a credential, under one policy fixed at
// mount. The gate tests the arguments with `exposes`, then passes the call on, asks through
// `ask_then_run`, or refuses it. Under `Strict` a refusal for exposure is also committed to the
// agent's session log, and that log is the only link to `StopAfterIntervention`, which reads it at
// the end of the round and stops the turn. The record therefore has to be written before the round
// ends.
enum class Policy { Off, Prompt, Strict };

// Shared by all mounts of the row in the process, hence atomic; the first intervention gets id 1.
std::atomic<std::uint64_t> next_intervention_id{1};

std::string credential_refusal() { return "Refused: " + std::string(kCredentialRefusal); }

// Three tests from broad to specific, where one hit is enough: the raw arguments, the single words
// of the parsed command, then the command as a whole.
bool exposes(std::string_view arguments, const std::string& command, const SensitivePaths& sensitive) {
    // Looks at the whole JSON text, so a sensitive path in a property other than `command` counts
    // too.
    if (sensitive.is_sensitive(arguments)) return true;
    // A command that cannot be parsed skips the word test but still reaches the last one. Words
    // are dequoted first, so a quoted path is compared like a bare one.
    if (auto commands = shell::permission_rules::parse_shell_commands(command)) {
        for (const shell::permission_rules::SimpleCommand& simple : *commands)
            for (const std::string& word : simple.args)
                if (sensitive.is_sensitive_path(shell::bash_workspace_gate::dequote(word))) return true;
    }
    return shell::credential_bash_gate::exposes_credentials(command);
}

// Records the refusal in the agent's log, where the policy command and the round-end check find it.
void record_intervention(const plexus::Context& ctx) {
    // Without an agent in the realm there is no log to write to; the caller refuses the call all
    // the same.
    harness::AgentRef agent = harness::agent::lookup_realm_agent(ctx);
    if (!agent) return;
    ks::Intervention intervention;
    intervention.id = next_intervention_id.fetch_add(1);
    intervention.code = ks::InterventionCode::CredentialShellBlocked;
    intervention.actions = {ks::InterventionAction::CompleteExternally, ks::InterventionAction::SkipStep,
                            ks::InterventionAction::ViewSafeInstructions, ks::InterventionAction::EndTask};
    // Commits with the agent's own core and realm, not those of the context passed in, and stamps
    // the record with the session's current turn.
    const plexus::Context& own = agent->context();
    harness::session::commit(own.core(), own.realm(), *agent->session(),
                             ks::ev::PolicyIntervention{agent->session()->turn(), std::move(intervention)});
}

// Unlike the workspace gate, which lets any approval mark settle an outside write, this one
// accepts only `Asked`.
class CredentialGate final : public plexus::ChainHandler<harness::ToolCallChain> {
public:
    CredentialGate(plexus::Context ctx, Policy policy, std::shared_ptr<const SensitivePaths> sensitive)
        : ctx_(std::move(ctx)), policy_(policy), sensitive_(std::move(sensitive)) {}

    plexus::Async<kernel::ToolResult> call(harness::ToolCallChain payload,
                                           plexus::Next<harness::ToolCallChain> next) override {
        // A person's earlier approval settles the question; it does not lift a strict policy.
        const bool asked_already = payload.approved == static_cast<std::uint8_t>(harness::Approval::Asked);
        // Under `Prompt`, a call marked `Asked` passes but one marked `Allowed` is still examined.
        // Under `Strict` both are examined.
        if (!is_shell_tool(payload.call.name) || policy_ == Policy::Off || (asked_already && policy_ != Policy::Strict))
            co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
        const plexus::Context ctx = plexus::context::current_or(ctx_);
        std::shared_ptr<plexus::Approver> approver = find_approver(ctx);

        // Under `Strict` each PowerShell call is refused, but without an intervention, so this
        // refusal does not end the turn. Under `Prompt` with an approver it falls through to the
        // same tests as Bash; without one it is refused even if those tests would find nothing.
        if (is_powershell_tool(payload.call.name)) {
            if (policy_ == Policy::Strict)
                co_return harness::exec::error_result(payload.call.id, "Refused: " + std::string(kPowerShellRefusal));
            if (!approver) co_return harness::exec::error_result(payload.call.id, credential_refusal());
        }
        const std::optional<std::string> command = command_argument(payload.call.arguments);
        if (!command || !exposes(payload.call.arguments, *command, *sensitive_))
            co_return co_await plexus::event::run_next(std::move(next), std::move(payload));

        // Refuses without asking, even when an approver exists. The record is made before the
        // result is returned, so the round-end check can find it.
        if (policy_ == Policy::Strict) {
            record_intervention(ctx);
            co_return harness::exec::error_result(payload.call.id, credential_refusal());
        }
        // `ask_then_run` would also refuse here, but only with "nobody can approve it here"; this
        // text tells the model what not to retry.
        if (!approver) co_return harness::exec::error_result(payload.call.id, credential_refusal());
        kernel::ToolHandle tool = find_tool(ctx, payload.call.name);
        if (!tool) co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
        // The grant key is the normalized command, so an allow-always answer is tied to that
        // command and not to the tool as a whole.
        GateRequest request{payload.call.name + " (credential access)",
                            shell::permission_rules::normalize_command(*command), std::move(tool), true};
        co_return co_await ask_then_run(std::move(approver), std::move(request), std::move(payload), std::move(next),
                                        refused_plain);
    }

private:
    plexus::Context ctx_;
    Policy policy_;
    std::shared_ptr<const SensitivePaths> sensitive_;
};

// A strict refusal in the running turn stops the turn once its round is over.
class StopAfterIntervention final : public harness::RoundEndHandler {
public:
    explicit StopAfterIntervention(plexus::Context ctx) : ctx_(std::move(ctx)) {}

    // Walks the log from newest to oldest and stops at the first `TurnStart`. For a log of start,
    // intervention, start, the walk ends at the second start and the turn goes on; an intervention
    // after that start would give `PolicyDenied`.
    plexus::Async<std::optional<kernel::StopReason>> decide(const harness::RoundEnd&) override {
        harness::AgentRef agent = harness::agent::lookup_realm_agent(plexus::context::current_or(ctx_));
        if (!agent) co_return std::nullopt;
        const std::vector<harness::LogRecord> records = harness::session::log_events(*agent->session());
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            if (std::holds_alternative<ks::ev::TurnStart>(it->event)) break;
            // The intervention's code is not looked at, so one recorded for another reason in this
            // turn stops it as well.
            if (std::holds_alternative<ks::ev::PolicyIntervention>(it->event)) co_return kernel::StopReason::PolicyDenied;
        }
        co_return std::nullopt;
    }

private:
    plexus::Context ctx_;
};

// Matches exactly, case included: "Strict" is an error and the row does not mount, instead of
// falling back to a default.
Result<Policy> policy_of(const std::string& text) {
    if (text == "off") return Policy::Off;
    if (text == "prompt") return Policy::Prompt;
    if (text == "strict") return Policy::Strict;
    return Error(ErrorKind::invalid_data,
                 "`tool-credential-shell` policy must be off / prompt / strict, not `" + text + "`");
}

plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<CredentialShellRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    auto policy = policy_of(row->policy);
    if (!policy) co_return std::move(policy).error();
    auto dirs = harness::service::require_product_dirs(ctx.core(), ctx.realm());
    if (!dirs) co_return std::move(dirs).error();
    auto sensitive = std::make_shared<const SensitivePaths>(**dirs);
    // The gate is subscribed under `Off` too, where it hands each call straight on.
    harness::event::subscribe_tool_call(ctx, std::make_shared<CredentialGate>(ctx, *policy, std::move(sensitive)),
                                        plexus::Priority::high);
    // Only a strict refusal records an intervention.
    if (*policy == Policy::Strict) harness::event::subscribe_round_end(ctx, std::make_shared<StopAfterIntervention>(ctx));
    co_return ok();
}

}  // namespace credential_shell_detail

// The approver is looked up for each call, so the row mounts without one; under `prompt` exposing
// commands are then refused.
std::shared_ptr<plexus::Plugin> credential_shell_row() {
    return harness::policy::make_row(
        {"tool-credential-shell",
         "a shell command that would expose credentials is asked about, or refused",
         {"product-dirs", "tools"},
         {"approval"},
         {}},
        [](plexus::Context ctx, const plexus::RowConfig& config) {
            return credential_shell_detail::mount(std::move(ctx), config);
        });
}

}  // namespace quorvel::coding::gates

#pragma GCC diagnostic pop
