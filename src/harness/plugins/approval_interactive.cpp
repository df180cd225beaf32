// The interactive approver and the `approval-interactive` row.
#include "harness/plugins/approval_interactive.hpp"

#include <utility>

#include "harness/agent.hpp"
#include "harness/plugins/approval_gate.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/user_questions.hpp"
#include "kernel/approval_question.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness::approval {

namespace interactive_detail {

// Asks a person about a mutating call unless a remembered grant covers it, and turns the answer
// into a verdict. approve takes a label and an optional scope from the tool, checks both grant
// sets, then asks through the user-questions seam and maps the answer back to an option's value.
// The grants live in the approver, which the row creates at mount, so a new mount starts with
// none.
constexpr std::string_view kDeclined = "the user declined";

// Each option shows its label; the answer may come back as the label or as the value.
plexus::UserQuestion to_user_question(const kernel::session::Question& question) {
    plexus::UserQuestion asked;
    asked.question = question.prompt;
    for (const kernel::session::Answer& option : question.options)
        asked.options.push_back(plexus::QuestionOption{option.label, option.value});
    asked.asker = question.asker;
    if (question.about) asked.about = plexus::QuestionAbout{question.about->tool, question.about->arguments,
                                                            question.about->grant};
    return asked;
}

// The value of the option whose value or label `answer` is; any other answer as it came.
std::string chosen_value(const kernel::session::Question& question, const std::string& answer) {
    // The first match in option order wins. For an option with value "allow" and label "Yes", both
    // "Yes" and "allow" give "allow"; "maybe" comes back unchanged, and approve then refuses it.
    for (const kernel::session::Answer& option : question.options)
        if (answer == option.value || answer == option.label) return option.value;
    return answer;
}

}  // namespace interactive_detail

async::Task<plexus::Verdict> InteractiveApprover::approve(kernel::ToolCall call, kernel::ToolHandle tool) {
    namespace d = interactive_detail;
    // Judged on this call's arguments, so the same tool may pass here once and be asked about the
    // next time.
    if (!tool->is_mutating(call.arguments)) co_return plexus::Verdict::approved();
    const std::string name = tool->name();
    const std::string key = tool->permission_key(call.arguments);
    const bool grantable = key != kernel::kNeverGrant;
    // Tool "bash" with key "git" gives "bash::git"; a standing grant covers later calls that yield
    // exactly this text.
    const std::string label = name + "::" + key;
    const std::optional<std::string> scope = tool->grant_scope(call.arguments);
    // A scope grant holds whatever the key says, even one that forbids standing grants for the
    // call itself.
    if (scope && holds(scope_grants_, *scope)) co_return plexus::Verdict::approved();
    if (grantable && holds(call_grants_, label)) co_return plexus::Verdict::approved();

    const plexus::Context ctx = plexus::context::current_or(ctx_);
    std::shared_ptr<plexus::UserQuestions> questions = service::lookup_user_questions(ctx);
    if (!questions) co_return plexus::Verdict::refused("no way to ask for approval");
    const kernel::session::Question question =
        kernel::approval::build_question(name, call, grantable, label, scope, agent::asker_name(ctx));
    auto asking = questions->ask(d::to_user_question(question));
    const std::optional<std::string> answer = co_await std::move(asking);
    // No answer counts as a refusal, never as consent.
    if (!answer) co_return plexus::Verdict::refused(std::string(d::kDeclined));

    const std::string value = d::chosen_value(question, *answer);
    if (value == "allow") co_return plexus::Verdict::approved();
    if (value == "allow_always") {
        // A key that forbids standing grants is approved this once and remembered nowhere.
        if (grantable) call_grants_.lock()->insert(label);
        co_return plexus::Verdict::approved();
    }
    // Without a scope there is nothing to remember, and this answer falls through to the refusal
    // below.
    if (value == "allow_always_all" && scope) {
        scope_grants_.lock()->insert(*scope);
        co_return plexus::Verdict::approved();
    }
    // Any value not matched above ends here, free text included, so a new option needs its own
    // branch to approve anything.
    co_return plexus::Verdict::refused(std::string(d::kDeclined));
}

}  // namespace quorvel::harness::approval

namespace quorvel::harness::policy {

std::shared_ptr<plexus::Plugin> approval_interactive_row() {
    return make_row({"approval-interactive", "ask a human before every risky call", {"tools", "user-questions"},
                     {"approval"}, {"approval"}},
                    [](plexus::Context ctx, const plexus::RowConfig&) -> plexus::Async<Result<void>> {
                        auto filled = plexus::service::fill<plexus::seams::Approval>(
                            ctx, std::make_shared<approval::InteractiveApprover>(ctx));
                        // Stops before the gate is subscribed, so a failed fill does not leave
                        // this row's gate in the chain.
                        if (!filled) co_return std::move(filled).error();
                        approval::subscribe_gate(ctx, plexus::Priority::normal);
                        co_return ok();
                    });
}

}  // namespace quorvel::harness::policy
