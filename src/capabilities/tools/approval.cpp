// Writing approval requests and reading approval answers and words.
#include "capabilities/tools/approval.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace quorvel::capabilities::tools {

// Converts between the approval types and the JSON and words that carry them. An answer goes
// through from_json, which ignores members it cannot use, and then decision_kind, which reduces
// the fields to one ApprovalDecision; whatever is not recognised ends as Deny. Writing keeps a
// fixed key order and leaves out optional members that are not set. The permission mode word is
// normalised before it is compared, while decision words are compared as they stand.
nlohmann::ordered_json to_json(const ApprovalRequest& request) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["call_id"] = request.call_id;
    out["tool"] = request.tool;
    out["args"] = request.args;
    if (request.reason) out["reason"] = *request.reason;
    if (request.allow_all_bash) out["allow_all_bash"] = true;
    return out;
}

ApprovalResponse ApprovalResponse::allow() { return {"allow", false, std::nullopt, false}; }
ApprovalResponse ApprovalResponse::allow_always() { return {"allow_always", false, std::nullopt, false}; }
// Needs remember as well as the scope: with remember false, decision_kind would stop at AllowOnce
// and never look at "all".
ApprovalResponse ApprovalResponse::allow_all() { return {"allow", true, "all", false}; }
ApprovalResponse ApprovalResponse::deny() { return {"deny", false, std::nullopt, false}; }

// Starts from the defaults, so an unusable member keeps its default:
// {"decision":"allow","remember":"yes"} reads as allow without remember, which is AllowOnce.
ApprovalResponse ApprovalResponse::from_json(const nlohmann::json& answer) {
    ApprovalResponse response;
    if (!answer.is_object()) return response;
    if (auto it = answer.find("decision"); it != answer.end() && it->is_string()) response.decision = it->get<std::string>();
    if (auto it = answer.find("remember"); it != answer.end() && it->is_boolean()) response.remember = it->get<bool>();
    if (auto it = answer.find("grant_scope"); it != answer.end() && it->is_string())
        response.grant_scope = it->get<std::string>();
    if (auto it = answer.find("save_project_rule"); it != answer.end() && it->is_boolean())
        response.save_project_rule = it->get<bool>();
    return response;
}

ApprovalDecision ApprovalResponse::decision_kind() const {
    // Tested before the words, so that it outranks them: "allow" with save_project_rule true is
    // still Deny.
    if (save_project_rule) return ApprovalDecision::Deny;
    if (decision == "allow") {
        if (!remember) return ApprovalDecision::AllowOnce;
        // A missing or unknown scope falls to the narrower AllowAlways.
        return grant_scope == "all" ? ApprovalDecision::AllowAll : ApprovalDecision::AllowAlways;
    }
    if (decision == "allow_always") return ApprovalDecision::AllowAlways;
    return ApprovalDecision::Deny;
}

// save_project_rule is not written, so reading this JSON back gives false for it.
nlohmann::ordered_json to_json(const ApprovalResponse& response) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["decision"] = response.decision;
    out["remember"] = response.remember;
    if (response.grant_scope) out["grant_scope"] = *response.grant_scope;
    return out;
}

std::optional<PermissionMode> parse_permission_mode(std::string_view word) {
    // For example, " Accept_Edits " becomes "accept-edits" before the comparisons.
    std::string key = quorvel::text::ascii_lower(quorvel::text::trim(word));
    for (char& c : key)
        if (c == '_') c = '-';
    if (key == "read-only" || key == "readonly") return PermissionMode::ReadOnly;
    if (key == "accept-edits" || key == "acceptedits") return PermissionMode::AcceptEdits;
    if (key == "auto") return PermissionMode::Auto;
    if (key == "bypass") return PermissionMode::Bypass;
    return std::nullopt;
}

namespace approval {

nlohmann::ordered_json serialize_approval_request(const ApprovalRequest& request) { return to_json(request); }

ApprovalDecision parse_approval_answer(const nlohmann::json& answer) {
    return ApprovalResponse::from_json(answer).decision_kind();
}

// These words differ from the ones decision_kind reads: "always_allow" counts here, while
// "allow_always" is Deny.
ApprovalDecision parse_decision_word(std::string_view word) {
    if (word == "allow") return ApprovalDecision::AllowOnce;
    if (word == "always_allow") return ApprovalDecision::AllowAlways;
    if (word == "allow_all_bash") return ApprovalDecision::AllowAll;
    return ApprovalDecision::Deny;
}

}  // namespace approval

}  // namespace quorvel::capabilities::tools
