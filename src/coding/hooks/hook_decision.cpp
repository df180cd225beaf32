// Hook answers and decisions.
#include "coding/hooks/hook_decision.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace quorvel::coding::cc_hooks {

namespace hook_decision_detail {

using nlohmann::json;

// Text stays text; any other JSON value is kept as its JSON text.
std::optional<std::string> text_field(const json& object, const char* key) {
    // A value of another type counts as absent: {"decision": 1} reads like an answer without a
    // decision.
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}
// A string goes through dump as well and keeps its quotes, so the result can be parsed as JSON
// again. JSON null counts as absent.
std::optional<std::string> json_field(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return it->dump();
}
// Strings lose their quotes here, unlike in json_field, so the text "5" and the number 5 both come
// back as 5.
std::optional<std::string> text_or_json_field(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Output of a hook command that is broken, not one that refuses.
constexpr std::array<std::string_view, 6> kBrokenCommandMarkers{
    "can't open file", "command not found", "cannot execute", "ModuleNotFoundError", "No module named", "ImportError"};

}  // namespace hook_decision_detail

std::optional<HookAnswer> parse_decision(std::string_view out) {
    namespace d = hook_decision_detail;
    const std::string_view trimmed = text::trim(out);
    // Blank output is normal for a hook with nothing to say, so it returns before the warning
    // below.
    if (trimmed.empty()) return std::nullopt;
    // With exceptions off, a failed parse yields a discarded value that is not an object. Broken
    // JSON and valid JSON such as [1] therefore take the same branch.
    d::json parsed = d::json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) {
        QV_WARN("cc_hooks", kNotADecisionWarning);
        return std::nullopt;
    }
    HookAnswer answer;
    answer.action = d::text_field(parsed, "action");
    answer.decision = d::text_field(parsed, "decision");
    answer.reason = d::text_field(parsed, "reason");
    answer.args = d::json_field(parsed, "args");
    // If this member is absent or not an object, its five fields stay empty and the top-level ones
    // still count.
    if (auto specific = parsed.find("hookSpecificOutput"); specific != parsed.end() && specific->is_object()) {
        answer.permission_decision = d::text_field(*specific, "permissionDecision");
        answer.permission_decision_reason = d::text_field(*specific, "permissionDecisionReason");
        answer.updated_input = d::json_field(*specific, "updatedInput");
        answer.updated_tool_output = d::text_or_json_field(*specific, "updatedToolOutput");
        answer.additional_context = d::text_field(*specific, "additionalContext");
    }
    return answer;
}

// The rank follows the position in the variant, so reordering the alternatives of
// MiddlewareDecision would change which decision wins in merge_decision.
int decision_rank(const kernel::MiddlewareDecision& decision) {
    switch (decision.index()) {
        case 0: return 0;
        case 1: return 1;
        case 2: return 2;
        case 3: return 3;
        default: return 4;
    }
}

// Folding Allow, Ask, Allow gives Ask: 2 >= 1 takes the second, then 1 >= 2 fails and keeps it. Of
// two Deny decisions the later one stays, with its reason.
kernel::MiddlewareDecision merge_decision(kernel::MiddlewareDecision earlier, kernel::MiddlewareDecision later) {
    return decision_rank(later) >= decision_rank(earlier) ? std::move(later) : std::move(earlier);
}

// Standard error is looked at only when standard output is blank, for the markers too. With both
// blank the result is an empty string, not none, and callers put their own text in its place.
// Python exits with 2 when it cannot open a script, and its "can't open file" message gives none
// here, so that is not taken as a refusal.
std::optional<std::string> exit_two_reason(std::string_view out, std::string_view err) {
    std::string_view reason = text::trim(out);
    if (reason.empty()) reason = text::trim(err);
    for (std::string_view marker : hook_decision_detail::kBrokenCommandMarkers)
        if (reason.find(marker) != std::string_view::npos) return std::nullopt;
    return std::string(reason);
}

bool matcher_matches(const std::optional<std::string>& matcher, std::string_view tool_name) {
    if (!matcher || matcher->empty() || *matcher == "*") return true;
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 pattern(*matcher, options);
    // An invalid expression such as "*foo" is compared as a plain name; logging is off because
    // this case is handled here.
    if (!pattern.ok()) return *matcher == tool_name;
    // The whole name has to match: "Edit|Write" fits Edit and Write, but not MultiEdit.
    return RE2::FullMatch(re2::StringPiece(tool_name.data(), tool_name.size()), pattern);
}

kernel::MiddlewareDecision pre_tool_decision(const HookAnswer& answer, std::string_view tool_name) {
    // An absent optional never equals a text, so no presence checks are needed. Denial is tested
    // first: a decision of "block" beside a permissionDecision of "allow" still gives Deny.
    const bool denied = answer.permission_decision == "deny" || answer.decision == "block" || answer.action == "block";
    if (denied) {
        // The first reason present is used even if it is empty; the built-in text stands in only
        // when both are absent.
        std::string reason = answer.permission_decision_reason ? *answer.permission_decision_reason
                             : answer.reason                   ? *answer.reason
                                                               : "blocked by hook (" + std::string(tool_name) + ")";
        return kernel::decision::Deny{std::move(reason)};
    }
    if (answer.permission_decision == "ask") return kernel::decision::Ask{};
    if (answer.permission_decision == "allow" || answer.action == "allow") return kernel::decision::Allow{};
    return kernel::decision::Continue{};
}

kernel::MiddlewareDecision pre_tool_output_decision(const std::optional<HookAnswer>& answer, const HookOutput& output,
                                                    std::string_view tool_name) {
    // A JSON answer settles the matter and the exit code is not consulted, so {} with exit code 2
    // gives Continue.
    if (answer) return pre_tool_decision(*answer, tool_name);
    if (output.exit_code == 2)
        if (std::optional<std::string> reason = exit_two_reason(output.out, output.err))
            // A silent refusal still tells the model which hook stopped it.
            return kernel::decision::Deny{reason->empty() ? "blocked by hook (" + std::string(tool_name) + ")"
                                                          : std::move(*reason)};
    // Also reached with exit code 2 when exit_two_reason recognised a broken command, and when
    // there is no exit code at all.
    return kernel::decision::Continue{};
}

}  // namespace quorvel::coding::cc_hooks
