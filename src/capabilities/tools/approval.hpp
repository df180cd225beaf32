// The approval vocabulary shared by every tool that needs the person's consent: the request shown,
// the answer that comes back, what the answer decides, and the ready-made answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quorvel::capabilities::tools {

struct ApprovalRequest {
    std::string call_id;
    std::string tool;
    std::string args;  // the call's argument text, unchanged
    std::optional<std::string> reason;
    bool allow_all_bash = false;

    bool operator==(const ApprovalRequest&) const = default;
};

// "call_id", "tool", "args", then "reason" only when present and "allow_all_bash" only when true.
nlohmann::ordered_json to_json(const ApprovalRequest& request);

enum class ApprovalDecision : std::uint8_t { AllowOnce = 0, AllowAlways = 1, AllowAll = 2, Deny = 3 };

// The answer to an approval prompt.
struct ApprovalResponse {
    std::string decision = "deny";
    bool remember = false;
    std::optional<std::string> grant_scope;
    bool save_project_rule = false;  // read only; the approver that offered a rule handles it

    bool operator==(const ApprovalResponse&) const = default;

    static ApprovalResponse allow();
    static ApprovalResponse allow_always();
    static ApprovalResponse allow_all();
    static ApprovalResponse deny();

    // Lenient: any value reads; members of the wrong type count as absent.
    static ApprovalResponse from_json(const nlohmann::json& answer);

    // "allow" is once, always (remember) or all (remember with scope "all"); "allow_always" is
    // always; anything else, and any answer that asks to save a project rule, is Deny.
    ApprovalDecision decision_kind() const;
};

// "decision", "remember", then "grant_scope" only when present.
nlohmann::ordered_json to_json(const ApprovalResponse& response);

// The permission mode of a subagent definition.
enum class PermissionMode : std::uint8_t { ReadOnly = 0, AcceptEdits = 1, Auto = 2, Bypass = 3 };

// Case-insensitive, trimmed, "_" read as "-": "read-only"/"readonly", "accept-edits"/"acceptedits",
// "auto", "bypass"; anything else is none.
std::optional<PermissionMode> parse_permission_mode(std::string_view word);

namespace approval {

nlohmann::ordered_json serialize_approval_request(const ApprovalRequest& request);

// Any value: a non-object reads as an empty answer, which is Deny.
ApprovalDecision parse_approval_answer(const nlohmann::json& answer);

// The words of the daemon's permission routes, compared exactly: "allow", "always_allow",
// "allow_all_bash"; anything else is Deny.
ApprovalDecision parse_decision_word(std::string_view word);

}  // namespace approval

}  // namespace quorvel::capabilities::tools
