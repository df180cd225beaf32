// The agent handle's `approval` service: a tool call that may change something runs when a grant
// covers it, when the host approves automatically, or when the driver allows it.
#include "harness/handle/approvals.hpp"

#include <optional>
#include <string>
#include <utility>
#include <nlohmann/json.hpp>

#include "harness/agent.hpp"
#include "harness/handle/session_questions.hpp"
#include "harness/host_services.hpp"
#include "capabilities/tools/approval.hpp"
#include "kernel/approval_question.hpp"
#include "kernel/session/event.hpp"

namespace quorvel::harness::handle {

namespace {

using kernel::session::Answer;
using kernel::session::Question;

// Opens both refusals that follow a request to save a rule.
constexpr std::string_view kNotSaved = "Project rule was not saved; command not approved: ";

// Settles a call in stages, cheapest first: calls that change nothing, existing grants, the
// automatic switch, and last a question to the driver. Calls settled by the first two stages leave
// no question in the session log.
class HandleApprover final : public plexus::Approver {
public:
    explicit HandleApprover(std::shared_ptr<HandleShared> shared) : shared_(std::move(shared)) {}

    async::Task<plexus::Verdict> approve(kernel::ToolCall call, kernel::ToolHandle tool) override;

private:
    // The host's grants when the tree has them, else the handle's own.
    bool is_granted(const plexus::Context& ctx, const std::string& key) const {
        // The host's grants replace the handle's own set rather than add to it: a key held only in
        // `shared_->grants` is not consulted while the host has a service. `grant` makes the same
        // choice, so a key is written where it will be looked up.
        if (auto grants = service::lookup_grants(ctx)) return grants->is_granted(key);
        return shared_->grants.lock()->contains(key);
    }
    void grant(const plexus::Context& ctx, std::string key) const {
        if (auto grants = service::lookup_grants(ctx)) return grants->grant(std::move(key));
        shared_->grants.lock()->insert(std::move(key));
    }

    std::shared_ptr<HandleShared> shared_;
};

// The driver always sees "reason" (null without a note) and "allow_all_bash"; "project_rule" only
// when one was proposed.
nlohmann::ordered_json approval_payload(const kernel::ToolCall& call, const std::string& tool,
                                        const std::optional<std::string>& reason, bool allow_all,
                                        const std::optional<plexus::ProjectRuleProposal>& proposal) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["call_id"] = call.id;
    payload["tool"] = tool;
    payload["args"] = call.arguments;
    payload["reason"] = reason ? nlohmann::ordered_json(*reason) : nlohmann::ordered_json(nullptr);
    payload["allow_all_bash"] = allow_all;
    if (proposal) payload["project_rule"] = plexus::to_json(*proposal);
    return payload;
}

async::Task<plexus::Verdict> HandleApprover::approve(kernel::ToolCall call, kernel::ToolHandle tool) {
    // Grants, modes, the rule store and the session log are all reached through this one context:
    // the current one, or the handle's when there is none.
    const plexus::Context ctx = plexus::context::current_or(shared_->context);
    if (!tool->is_mutating(call.arguments)) co_return plexus::Verdict::approved();

    const std::string name = tool->name();
    const std::string key = tool->permission_key(call.arguments);
    const bool grantable = key != kernel::kNeverGrant;
    // The tool's name is part of the key, so equal permission keys of two tools stay apart: tool
    // "edit" with key "a" gives "edit::a".
    const std::string grant_key = name + "::" + key;
    const bool granted = grantable && is_granted(ctx, grant_key);
    const std::optional<std::string> family = tool->grant_scope(call.arguments);
    // A family grant covers the call whatever its own key is, even `kNeverGrant`. For the family
    // "bash" the key looked up is "bash::*", the form that the `AllowAll` case below stores.
    if (family && is_granted(ctx, *family + "::*")) co_return plexus::Verdict::approved();
    if (granted) co_return plexus::Verdict::approved();

    Question question = kernel::approval::build_question(name, call, grantable, grant_key, family, agent::asker_name(ctx));

    // The question and its answer are still logged, marked automatic, so the log shows a decision
    // for a call that no driver saw.
    if (auto modes = service::lookup_modes(ctx); modes && modes->automatic_approval()) {
        session::commit_asked(ctx, std::move(question));
        session::commit_answered(ctx, "allow", /*automatic=*/true);
        co_return plexus::Verdict::approved();
    }

    auto store = service::lookup_project_rule_store(ctx);
    std::optional<plexus::ProjectRuleProposal> proposal;
    // A rule is proposed only for a call that could be remembered and has a family; otherwise
    // `proposal` stays empty and the driver is offered no rule.
    if (grantable && family && store) {
        auto proposing = store->propose(call);
        proposal = co_await std::move(proposing);
    }
    std::optional<std::string> reason;
    if (store) {
        // The note goes two ways: into the logged prompt here and to the driver as "reason" in the
        // payload.
        reason = store->note(call);
        if (reason) question.prompt += "\n" + *reason;
    }
    if (proposal) {
        question.prompt += "\nSave exact rule: " + proposal->rule + "\nFile: " + proposal->file +
                           "\nSaved rules apply after reload or in a new session; this call is approved once.";
        question.options.push_back(Answer{"allow_project", "Approve and save exact project rule"});
    }
    // Must come after the prompt and options are complete, since the question is moved away, and
    // before the driver is asked, so that the log holds the question ahead of its answer. Each
    // return below commits exactly one answer.
    session::commit_asked(ctx, std::move(question));

    // "allow_all_bash" is true whenever the tool names a family for this call, the same condition
    // that the `AllowAll` case checks again.
    nlohmann::ordered_json payload = approval_payload(call, name, reason, family.has_value(), proposal);
    auto asking = shared_->ask("approval", std::move(payload));
    std::optional<nlohmann::json> answer = co_await std::move(asking);
    // A missing answer is handed on as JSON null, so `from_json` decides what it means.
    const capabilities::tools::ApprovalResponse response = capabilities::tools::ApprovalResponse::from_json(answer.value_or(nlohmann::json()));

    // Checked before the plain decision, so that a save that fails or was not offered ends in a
    // refusal. An answer "allow" with the save flag but no proposal is refused, not approved once.
    if (response.save_project_rule) {
        if (response.decision == "allow" && store && proposal) {
            // Saves the proposal that was shown to the driver; no rule text is taken from the
            // answer.
            auto saving = store->save(call, *proposal);
            Result<void> saved = co_await std::move(saving);
            if (saved) {
                session::commit_answered(ctx, "allow_project");
                co_return plexus::Verdict::approved();
            }
            // The driver said "allow", but the log gets "deny" because the call does not run.
            session::commit_answered(ctx, "deny");
            co_return plexus::Verdict::refused(std::string(kNotSaved) + saved.error().to_string());
        }
        session::commit_answered(ctx, "deny");
        co_return plexus::Verdict::refused(std::string(kNotSaved) + "this approval did not offer saving a project rule");
    }

    switch (response.decision_kind()) {
        case capabilities::tools::ApprovalDecision::AllowOnce:
            session::commit_answered(ctx, "allow");
            co_return plexus::Verdict::approved();
        case capabilities::tools::ApprovalDecision::AllowAlways:
            session::commit_answered(ctx, "allow_always");
            // For a key that may not be remembered the call is still approved, but no grant is
            // stored.
            if (grantable) grant(ctx, grant_key);
            co_return plexus::Verdict::approved();
        case capabilities::tools::ApprovalDecision::AllowAll:
            if (family) {
                session::commit_answered(ctx, "allow_always_all");
                grant(ctx, *family + "::*");
                co_return plexus::Verdict::approved();
            }
            // Without a family there is nothing to grant, so the answer falls through to the
            // refusal below, as `Deny` does.
            break;
        case capabilities::tools::ApprovalDecision::Deny:
            break;
    }
    session::commit_answered(ctx, "deny");
    co_return plexus::Verdict::refused("`" + name + "` was not approved");
}

}  // namespace

std::shared_ptr<plexus::Approver> approval_service(std::shared_ptr<HandleShared> shared) {
    // The approver has no state beyond `shared`, so services made from the same one use the same
    // fallback grants.
    return std::make_shared<HandleApprover>(std::move(shared));
}

}  // namespace quorvel::harness::handle
