// Project rule proposals: explained, offered, and written only when offered again unchanged.
#include "coding/permission_settings/project_permission_settings.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/shell/risk.hpp"
#include "capabilities/shell/shell_commands.hpp"
#include "coding/permission_settings/allow_rule_writer.hpp"

namespace quorvel::coding::permission_settings {

namespace project_rules_detail {

namespace pr = capabilities::shell::permission_rules;

// Explains why a tool call needs approval and turns a suitable shell command into a saved project
// rule. propose_rule first runs the checks that need no files, then reloads the settings on the
// blocking pool to look for a deny. apply_proposal repeats that whole path and hands the result to
// the rule writer only if it equals the accepted proposal. The rules and working directory held
// here stay as they were at construction, so the live directory is compared with them before they
// are used.
std::optional<std::string> command_argument(std::string_view arguments) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends as
    // nullopt on the next line.
    const nlohmann::json parsed = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return std::nullopt;
    auto it = parsed.find("command");
    if (it == parsed.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Lets callers evaluate without a null check. The empty set is static because a reference to it is
// returned; otherwise the reference lasts only as long as the rules the pointer holds.
const pr::PermissionRules& rules_or_none(const std::shared_ptr<const pr::PermissionRules>& rules) {
    static const pr::PermissionRules kNone;
    return rules ? *rules : kNone;
}

}  // namespace project_rules_detail

// `sensitive_` is built from `in_.dirs`, not from the moved-from `inputs`, so `in_` must stay
// declared before it in the class.
ProjectPermissionSettings::ProjectPermissionSettings(ProjectPermissionInputs inputs)
    : in_(std::move(inputs)), sensitive_(in_.dirs) {}

// False also when there is no live directory or its value is unknown. Paths are compared as
// written, so `/p` and `/p/` count as different.
bool ProjectPermissionSettings::in_project() const {
    if (!in_.live_dir) return false;
    const std::optional<std::filesystem::path> now = in_.live_dir->get();
    return now && *now == in_.working_dir;
}

std::string ProjectPermissionSettings::approval_reason(const kernel::ToolCall& call) const {
    using namespace project_rules_detail;
    const std::optional<std::filesystem::path> now = in_.live_dir ? in_.live_dir->get() : std::nullopt;
    if (!now) return std::string(kUnavailableDirReason);
    // The loaded rules belong to the original directory, so after a change their explanation would
    // describe the wrong project.
    if (*now != in_.working_dir) return std::string(kProjectChangedReason);
    std::optional<std::string> reason;
    // Applies to any tool whose arguments hold a string `command`, not just `bash`; without a risk
    // reason the ordinary-policy text is used.
    if (auto command = command_argument(call.arguments)) reason = capabilities::shell::bash_risk::risk_reason(*command);
    std::string out = reason.value_or(std::string(kOrdinaryPolicyReason));
    out += '\n';
    out += rules_or_none(in_.rules).explain(sensitive_, call.name, call.arguments, in_.working_dir);
    return out;
}

std::optional<plexus::ProjectRuleProposal> ProjectPermissionSettings::proposal_before_reload(
    const kernel::ToolCall& call) const {
    using namespace project_rules_detail;
    if (call.name != "bash" || !in_project()) return std::nullopt;
    const std::optional<std::string> command = command_argument(call.arguments);
    if (!command) return std::nullopt;
    const std::string_view trimmed = text::trim(*command);
    // The length is taken after trimming: 8,192 bytes pass, 8,193 do not, and a command of blanks
    // alone is dropped.
    if (trimmed.empty() || trimmed.size() > kMaxRuleCommandBytes) return std::nullopt;
    // A saved rule must never turn into a pattern.
    if (trimmed.find_first_of("*?") != std::string_view::npos) return std::nullopt;
    const std::string rule_text = "Bash(" + pr::normalize_command(trimmed) + ")";
    std::optional<pr::PermissionRule> rule = pr::parse_rule(rule_text);
    if (!rule || !rule->pattern || rule->tool != pr::normalize_tool_name("bash")) return std::nullopt;
    if (rules_or_none(in_.rules).evaluate(sensitive_, call.name, call.arguments, in_.working_dir) ==
        pr::PermissionDecision::Allow)
        return std::nullopt;
    // Tries the new rule by itself on the original call. Trimming and normalising may have changed
    // the command, and a rule that does not allow this call would not be worth saving.
    const pr::PermissionRules alone(std::vector<pr::PermissionRule>{*rule}, {});
    if (alone.evaluate(sensitive_, call.name, call.arguments, in_.working_dir) != pr::PermissionDecision::Allow)
        return std::nullopt;
    const std::string file = (in_.working_dir / in_.dirs.project_dir_name / "settings.local.json").string();
    // A POSIX path may hold bytes that are not UTF-8, and such a path is never put into a
    // proposal.
    if (!utf8::is_valid(file)) return std::nullopt;
    return plexus::ProjectRuleProposal{rule_text, file};
}

async::Task<std::optional<plexus::ProjectRuleProposal>> ProjectPermissionSettings::propose_rule(
    kernel::ToolCall call) const {
    std::optional<plexus::ProjectRuleProposal> proposal = proposal_before_reload(call);
    if (!proposal) co_return std::nullopt;
    // Settings that cannot be loaded count as a refusal, so a broken file withdraws the offer.
    // Captured references stay valid because this coroutine waits for the result.
    auto reload = [&]() -> bool {
        auto loaded = load_permission_settings(in_.configured, in_.dirs.user_data_dir, in_.dirs.project_dir_name,
                                               in_.working_dir, in_.trust);
        if (!loaded) return false;
        return project_rules_detail::rules_or_none(loaded->rules)
                   .evaluate(sensitive_, call.name, call.arguments, in_.working_dir) !=
               capabilities::shell::permission_rules::PermissionDecision::Deny;
    };
    const bool allowed = co_await async::spawn_blocking(reload);
    if (!allowed) co_return std::nullopt;
    co_return proposal;
}

async::Task<Result<void>> ProjectPermissionSettings::apply_proposal(kernel::ToolCall call,
                                                                    plexus::ProjectRuleProposal proposal) const {
    auto proposing = propose_rule(call);
    std::optional<plexus::ProjectRuleProposal> again = co_await std::move(proposing);
    // A deny rule added since the offer makes `again` empty, and a differing proposal fails the
    // comparison; both give the stale error before any write.
    if (!again || *again != proposal) co_return Error(ErrorKind::other, std::string(kStaleProposal));
    // The writer checks the target file's deny rules once more under its lock, which covers a
    // change to that file made after the reload.
    auto writing = append_allow_rule(std::filesystem::path(again->file), again->rule, sensitive_, in_.working_dir);
    co_return co_await std::move(writing);
}

}  // namespace quorvel::coding::permission_settings
