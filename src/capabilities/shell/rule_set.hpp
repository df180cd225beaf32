// The decision a rule set gives one tool call, and the two questions callers ask of a rule set.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::capabilities::shell::sensitive_path {
class SensitivePaths;
}

namespace quorvel::capabilities::shell::permission_rules {

enum class PermissionDecision { Deny = 0, Allow = 1, Undecided = 2 };

class RuleSet {
public:
    virtual ~RuleSet() = default;
    // `arguments` is the call's JSON argument text; relative paths in it resolve against `cwd`.
    virtual PermissionDecision evaluate(const sensitive_path::SensitivePaths& sensitive, std::string_view tool,
                                        std::string_view arguments, const std::filesystem::path& cwd) const = 0;
    // Lines separated by "\n" naming the rules that matched and why the call was not allowed.
    virtual std::string explain(const sensitive_path::SensitivePaths& sensitive, std::string_view tool,
                                std::string_view arguments, const std::filesystem::path& cwd) const = 0;
};

}  // namespace quorvel::capabilities::shell::permission_rules
