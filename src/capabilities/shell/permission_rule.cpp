// Rule syntax, tool-name aliases and the wildcard matcher.
#include "capabilities/shell/permission_rule.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/unicode_case.hpp"

namespace quorvel::capabilities::shell::permission_rules {

namespace detail {

// The left side is compared after underscores and capitals are gone, so a new alias must be
// written in that form: "multiedit", not "Multi_Edit". The right side is returned as it stands,
// without a second lookup, so it must be a final normalised name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kToolAliases = {{
    {"read", "readfile"},
    {"write", "writefile"},
    {"edit", "editfile"},
    {"ls", "listdirectory"},
    {"list", "listdirectory"},
    {"multiedit", "paralleleditfiles"},
    {"paralleledit", "paralleleditfiles"},
    {"shell", "bash"},
    {"terminal", "bash"},
    {"powershell", "pwsh"},
    {"todo", "todowrite"},
}};

// The text as Unicode scalars; bytes that are not UTF-8 become U+FFFD so they still match themselves.
std::u32string rule_scalars(std::string_view text) {
    // No scalar takes less than one byte, so the byte count is enough room.
    std::u32string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const utf8::Decoded d = utf8::decode(text);
        out.push_back(d.valid ? d.scalar : U'\uFFFD');
        text.remove_prefix(d.length);
    }
    return out;
}

}  // namespace detail

// Splits at the first "(" and requires ")" as the very last character, so the pattern may hold
// parentheses itself: "Bash(echo (a))" has the pattern "echo (a)". The source stays unset, which
// makes explanations use the default one.
std::optional<PermissionRule> parse_rule(std::string_view text) {
    const std::string_view trimmed = quorvel::text::trim(text);
    if (trimmed.empty()) return std::nullopt;
    const std::size_t open = trimmed.find('(');
    if (open != std::string_view::npos) {
        if (trimmed.back() != ')') return std::nullopt;
        const std::string_view tool = quorvel::text::trim(trimmed.substr(0, open));
        // For "Bash(ls)" the size is 8 and `open` is 4, which leaves 2 characters, "ls". The check
        // for a closing ")" above means at least two characters from `open` on, so the subtraction
        // cannot wrap.
        const std::string_view pattern = quorvel::text::trim(trimmed.substr(open + 1, trimmed.size() - open - 2));
        if (tool.empty() || pattern.empty()) return std::nullopt;
        return PermissionRule{std::string(trimmed), normalize_tool_name(tool), std::nullopt, std::string(pattern)};
    }
    if (trimmed.find(')') != std::string_view::npos) return std::nullopt;
    return PermissionRule{std::string(trimmed), normalize_tool_name(trimmed), std::nullopt, std::nullopt};
}

// Underscores go first, then case, then one alias lookup: "Multi_Edit" becomes "MultiEdit",
// "multiedit" and finally "paralleleditfiles". A name without an alias is returned lower-cased.
std::string normalize_tool_name(std::string_view name) {
    if (name == "*") return "*";
    std::string kept;
    kept.reserve(name.size());
    for (char c : name)
        if (c != '_') kept.push_back(c);
    std::string lowered = config::unicode_lower(kept);
    for (const auto& [alias, tool] : detail::kToolAliases)
        if (lowered == alias) return std::string(tool);
    return lowered;
}

// Expects the tool's raw name: the normalised form of "pwsh_start" is "pwshstart", which would
// give false here.
bool is_powershell_tool(std::string_view name) { return name == "pwsh" || name == "pwsh_start"; }

namespace detail {

// Matches greedily and, on a mismatch, goes back to the latest "*" and lets it take one more
// character. For "a*bc" on "abbc" the star first takes nothing, "c" fails against the second "b",
// the star then takes the first "b" and the rest fits.
template <typename Text>
bool wildcard_walk(const Text& pattern, const Text& text) {
    std::size_t p = 0, t = 0;
    // Only the latest star is remembered: widening an earlier one could not help, so no recursion
    // is needed.
    std::optional<std::size_t> resume_pattern, resume_text;
    while (t < text.size()) {
        // A "*" is always a wildcard, even where the text holds a "*" too.
        if (p < pattern.size() && pattern[p] == '*') {
            while (p < pattern.size() && pattern[p] == '*') ++p;
            // A closing "*" takes whatever text is left.
            if (p == pattern.size()) return true;
            resume_pattern = p;
            resume_text = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (resume_pattern) {
            t = ++*resume_text;
            p = *resume_pattern;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up, so the pattern may have had only stars left: "ls*" matches "ls", "ls?"
    // does not.
    return p == pattern.size();
}

bool all_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace detail

bool wildcard_match(std::string_view pattern, std::string_view text) {
    // Bytes are characters in ASCII; anything else is compared as Unicode scalars.
    if (detail::all_ascii(pattern) && detail::all_ascii(text)) return detail::wildcard_walk(pattern, text);
    // Here "?" takes a whole accented letter, not just one of its bytes.
    return detail::wildcard_walk(detail::rule_scalars(pattern), detail::rule_scalars(text));
}

bool PermissionRule::matches(std::string_view tool_name, const std::vector<std::string>& args) const {
    if (tool == "*") return matches_normalized(tool, args);
    return matches_normalized(normalize_tool_name(tool_name), args);
}

// `normalized_tool` is compared as it stands, so a raw name such as "Read" would miss the rule's
// "readfile". A rule without a pattern matches even when `args` is empty; one with a pattern then
// cannot.
bool PermissionRule::matches_normalized(std::string_view normalized_tool, const std::vector<std::string>& args) const {
    if (tool != "*" && tool != normalized_tool) return false;
    if (!pattern) return true;
    std::string_view body = *pattern;
    // Declared outside the `if` because `body` becomes a view into it. The pattern "npm test:*"
    // turns into "npm test*", which matches both "npm test" and "npm test --watch".
    std::string prefix_form;
    if (body.ends_with(":*")) {
        prefix_form = std::string(body.substr(0, body.size() - 2)) + "*";
        body = prefix_form;
    }
    for (const std::string& arg : args)
        if (wildcard_match(body, arg)) return true;
    return false;
}

}  // namespace quorvel::capabilities::shell::permission_rules
