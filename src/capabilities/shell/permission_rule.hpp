// One allow or deny rule over tool calls ("Bash(npm test:*)", "Read", "*"): its syntax, tool-name
// normalisation and wildcard matching against a call's match arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::capabilities::shell::permission_rules {

inline constexpr std::string_view kDefaultRuleSource = "startup configuration / injected rules";

struct PermissionRule {
    std::string text;                   // as written, trimmed
    std::string tool;                   // normalised tool name, or "*" for every tool
    std::optional<std::string> source;  // where the rule came from, for explanations
    std::optional<std::string> pattern;

    // The tool matches and, with a pattern, at least one of `args` matches it as a wildcard.
    bool matches(std::string_view tool_name, const std::vector<std::string>& args) const;
    // The same for a name already through `normalize_tool_name`.
    bool matches_normalized(std::string_view normalized_tool, const std::vector<std::string>& args) const;
    std::string_view source_or_default() const { return source ? std::string_view(*source) : kDefaultRuleSource; }

    bool operator==(const PermissionRule&) const = default;
};

// None for blank text, an empty tool or pattern, or unbalanced parentheses.
std::optional<PermissionRule> parse_rule(std::string_view text);
// "_" dropped, lower-cased, then aliases: read -> readfile, shell/terminal -> bash, ...
std::string normalize_tool_name(std::string_view name);
bool is_powershell_tool(std::string_view name);
// "?" is one character, "*" any run; every other character matches itself, case-sensitively.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace quorvel::capabilities::shell::permission_rules
