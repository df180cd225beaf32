// The header of a session's event log: who the session is, where it came from, and for team
// members what they were delegated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace quorvel::kernel::session {

inline constexpr std::uint32_t kHeaderVersion = 15;

struct MemberHeader {
    std::string name;
    std::string role;
    std::string task;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> worktree;
    std::optional<std::string> branch;
    std::vector<std::string> scope;  // globs relative to the workspace
    bool operator==(const MemberHeader&) const = default;
};

struct SessionHeader {
    std::uint32_t version = kHeaderVersion;
    std::string id;
    std::uint64_t created_at = 0;  // Unix milliseconds
    std::optional<std::string> cwd;
    std::optional<std::string> parent;
    std::uint64_t inherited = 0;  // leading events carried over from `parent`
    std::optional<std::string> context;
    std::optional<MemberHeader> member;
    bool operator==(const SessionHeader&) const = default;
};

// Keys in field order; absent optionals and an empty scope are left out, `inherited` never is.
nlohmann::ordered_json to_json(const MemberHeader& member);
nlohmann::ordered_json to_json(const SessionHeader& header);
// Unknown keys are ignored and null counts as absent.
Result<MemberHeader> member_header_from_json(const nlohmann::ordered_json& value);
Result<SessionHeader> session_header_from_json(const nlohmann::ordered_json& value);

}  // namespace quorvel::kernel::session
