// Evaluation and explanation of a rule set over one tool call; the call is read once (JSON, the
// Bash tree shared by the three shell readers) and every rule is matched against those texts.
#include "capabilities/shell/permission_rules.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "capabilities/shell/bash_syntax.hpp"
#include "capabilities/shell/composable_commands.hpp"
#include "capabilities/shell/deny_texts.hpp"
#include "capabilities/shell/match_arguments.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/shell/shell_commands.hpp"

namespace quorvel::capabilities::shell::permission_rules {

namespace detail {

using Json = nlohmann::ordered_json;

// Everything the rules look at in one call, read once.
class CallFacts {
public:
    // `tool`, `cwd`, `sensitive_` and `arguments_` refer to the caller's data, so the object must
    // not outlive the call it describes.
    CallFacts(const sensitive_path::SensitivePaths& sensitive, std::string_view tool, std::string_view arguments,
              const std::filesystem::path& cwd)
        : tool(tool), normalized(normalize_tool_name(tool)), cwd(cwd), sensitive_(sensitive), arguments_(arguments) {
        // Arguments that do not parse leave `args` null, which is neither object nor array:
        // `command` stays empty and `positional` is false.
        if (auto parsed = json::parse(arguments)) args = std::move(*parsed);
        match = match_arguments_of(tool, args, cwd);
        // Tests the normalised name, so "Shell" and "bash_start" count as well.
        shell = normalized == "bash" || normalized == "bashstart";
        // Takes the raw name, which `is_powershell_tool` expects.
        powershell = is_powershell_tool(tool);
        if (args.is_object())
            if (auto it = args.find("command"); it != args.end() && it->is_string())
                command = it->get_ref<const std::string&>();
        if (shell && command) {
            tree = bash_syntax::parse_bash(*command);
            if (tree) {
                if (!quorvel::text::is_blank(*command))
                    if (auto commands = parse_shell_commands(*tree)) {
                        // Makes the list exist even if no command follows, so a line that was
                        // split stays distinct from one that could not be.
                        simple_texts.emplace();
                        for (const SimpleCommand& c : *commands) {
                            // Joined with single spaces and normalised, so a rule meets one
                            // spelling however the command was typed.
                            std::string text = c.name;
                            for (const std::string& a : c.args) text += " " + a;
                            simple_texts->push_back(normalize_command(text));
                        }
                    }
                // If this stays empty, because the parse or the expansion failed,
                // `unreadable_shell` reports the line.
                expanded_texts = shell_deny_texts(*tree);
            }
        }
        if (powershell && command)
            for (const std::string& statement : powershell_statements(*command)) {
                // The statement is kept as written and, if it differs, in normalised form too, so
                // a deny pattern can match either spelling.
                statements.push_back(statement);
                if (std::string collapsed = normalize_command(statement); collapsed != statement)
                    statements.push_back(std::move(collapsed));
            }
    }

    // Worked out on first use and kept, since `decide` and `explain` may both ask about the same
    // call. The caches change inside const methods without a lock, so one object belongs to one
    // thread.
    bool is_sensitive() const {
        if (!sensitive_cached_) sensitive_cached_ = sensitive_.is_sensitive(arguments_);
        return *sensitive_cached_;
    }
    // Needs its own done flag, because an empty optional is itself an answer: the line cannot be
    // granted command by command. Without a Bash tree, as for every tool but the shell ones, the
    // answer is also empty. The reference is valid as long as the object.
    const std::optional<std::vector<std::string>>& grantable() const {
        if (!grantable_done_) {
            if (tree) grantable_ = grantable_commands(*tree);
            grantable_done_ = true;
        }
        return grantable_;
    }
    // A shell line the lenient reader cannot split: deny rules cannot see its commands.
    bool unreadable_shell() const {
        // Blank commands are left out, as they hold nothing a deny rule could miss.
        return shell && command && !quorvel::text::is_blank(*command) && !expanded_texts;
    }
    // The tools also take their fields as a list in declaration order; the rules read only named fields.
    bool positional() const { return args.is_array(); }

    // The deny texts: the match arguments, every simple command (as the rules' own reader and as
    // bash will run it), and every PowerShell statement.
    std::vector<std::string> deny_texts() const {
        // Repeated texts are harmless, since one match is enough for a rule.
        std::vector<std::string> out = match;
        if (simple_texts) out.insert(out.end(), simple_texts->begin(), simple_texts->end());
        if (expanded_texts) out.insert(out.end(), expanded_texts->begin(), expanded_texts->end());
        out.insert(out.end(), statements.begin(), statements.end());
        return out;
    }

    std::string_view tool;
    std::string normalized;
    // A reference to the caller's path, not a copy.
    const std::filesystem::path& cwd;
    Json args;
    std::vector<std::string> match;
    bool shell = false;
    bool powershell = false;
    std::optional<std::string> command;
    std::optional<bash_syntax::SyntaxTree> tree;
    std::optional<std::vector<std::string>> simple_texts;
    std::optional<std::vector<std::string>> expanded_texts;
    std::vector<std::string> statements;

private:
    const sensitive_path::SensitivePaths& sensitive_;
    std::string_view arguments_;
    mutable std::optional<bool> sensitive_cached_;
    mutable bool grantable_done_ = false;
    mutable std::optional<std::vector<std::string>> grantable_;
};

// A deny rule stops the call: on its own texts, or for the PowerShell tools as a bash rule.
bool deny_rule_hits(const PermissionRule& rule, const CallFacts& call, const std::vector<std::string>& texts) {
    // A PowerShell call is tried under its own name first, then as bash, so a deny rule "Bash(git
    // push:*)" also stops the statement "git push origin" in `pwsh`. Only `pwsh_start` is tried as
    // `bashstart` too.
    if (rule.matches_normalized(call.normalized, texts)) return true;
    if (call.powershell && rule.matches_normalized("bash", texts)) return true;
    return call.tool == "pwsh_start" && rule.matches_normalized("bashstart", texts);
}

// Deny rules with a pattern that apply to this tool: they cannot judge a shell line they cannot read
// or arguments given by position.
std::vector<const PermissionRule*> fail_closed_rules(const std::vector<PermissionRule>& deny, const CallFacts& call) {
    std::vector<const PermissionRule*> out;
    // A call that can be read gets an empty list, and `decide` then goes on to the allow rules.
    if (!call.unreadable_shell() && !call.positional()) return out;
    // The tool tests repeat those of `deny_rule_hits`, so the two must change together. Rules
    // without a pattern are left out because they have already hit on the tool name alone.
    for (const PermissionRule& rule : deny)
        if (rule.pattern && (rule.tool == "*" || rule.tool == call.normalized || (call.powershell && rule.tool == "bash") ||
                             (call.tool == "pwsh_start" && rule.tool == "bashstart")))
            out.push_back(&rule);
    return out;
}

// `tool` is normalised.
bool any_allow(const std::vector<PermissionRule>& allow, std::string_view tool, const std::vector<std::string>& texts) {
    // With no texts, a rule without a pattern still counts as a match.
    return std::any_of(allow.begin(), allow.end(),
                       [&](const PermissionRule& r) { return r.matches_normalized(tool, texts); });
}

// Every listed path is covered by some allow rule on its own.
bool each_path_allowed(const std::vector<PermissionRule>& allow, std::string_view tool,
                       const std::vector<std::string>& paths, const std::filesystem::path& cwd) {
    // Each path is wrapped as a call of its own with a single `file_path`, so it is read just as a
    // one-file call would be. An empty list gives true: `tool_allow` relies on that for calls that
    // list no files, while `apply_patch_allow` turns empty lists away beforehand.
    for (const std::string& path : paths) {
        Json single = Json::object();
        single["file_path"] = path;
        if (!any_allow(allow, normalize_tool_name(tool), match_arguments_of(tool, single, cwd))) return false;
    }
    return true;
}

// Allows a line only if each command in it is covered by a rule or read-only, and at least one is
// covered. With "Bash(npm test:*)" allowed, "npm test" followed by a read-only command passes,
// while a command that is neither covered nor read-only leaves the whole line undecided.
PermissionDecision shell_allow(const std::vector<PermissionRule>& allow, const CallFacts& call) {
    if (call.is_sensitive()) return PermissionDecision::Undecided;
    const auto& grantable = call.grantable();
    if (!grantable) return PermissionDecision::Undecided;
    // A pattern without wildcards that matches the call's own arguments names the exact line, so
    // it covers all commands in it. Patterns with "*" or "?" must cover the commands one by one,
    // or "npm test*" would carry along whatever follows on the same line.
    const bool whole_line = std::any_of(allow.begin(), allow.end(), [&](const PermissionRule& r) {
        return r.pattern && r.pattern->find_first_of("*?") == std::string::npos &&
               r.matches_normalized(call.normalized, call.match);
    });
    bool covered_any = false;
    for (const std::string& c : *grantable) {
        if (whole_line || any_allow(allow, call.normalized, {c})) {
            covered_any = true;
        } else if (!bash_syntax::is_read_only_command(c)) {
            return PermissionDecision::Undecided;
        }
    }
    // A line of read-only commands alone stays undecided, because no rule spoke for it.
    return covered_any ? PermissionDecision::Allow : PermissionDecision::Undecided;
}

// The files come from `file_paths`, and each must be allowed by itself. A missing, empty or
// non-array list gives no grant.
PermissionDecision apply_patch_allow(const std::vector<PermissionRule>& allow, const CallFacts& call) {
    if (!call.args.is_object()) return PermissionDecision::Undecided;
    auto list = call.args.find("file_paths");
    if (list == call.args.end() || !list->is_array() || list->empty() || call.is_sensitive())
        return PermissionDecision::Undecided;
    std::vector<std::string> paths;
    for (const auto& item : *list) {
        // One entry that is not a string leaves the whole call undecided, rather than judging only
        // the paths that can be read.
        if (!item.is_string()) return PermissionDecision::Undecided;
        paths.push_back(item.get<std::string>());
    }
    return each_path_allowed(allow, call.tool, paths, call.cwd) ? PermissionDecision::Allow
                                                                : PermissionDecision::Undecided;
}

PermissionDecision tool_allow(const std::vector<PermissionRule>& allow, const CallFacts& call) {
    // PowerShell calls end here undecided whatever the allow rules say; for them rules can only
    // deny.
    if (!any_allow(allow, call.normalized, call.match) || call.is_sensitive() || call.powershell)
        return PermissionDecision::Undecided;
    // One covered file must not carry the others of a multi-file edit with it.
    if (!each_path_allowed(allow, call.tool, listed_file_paths(call.args), call.cwd))
        return PermissionDecision::Undecided;
    return PermissionDecision::Allow;
}

// Deny rules are tried before any allow rule, so a deny wins however specific the allow is, and
// the order within either list does not change the outcome.
PermissionDecision decide(const std::vector<PermissionRule>& allow, const std::vector<PermissionRule>& deny,
                          const CallFacts& call) {
    const std::vector<std::string> denied_texts = call.deny_texts();
    for (const PermissionRule& rule : deny)
        if (deny_rule_hits(rule, call, denied_texts)) return PermissionDecision::Deny;
    // Reached when no deny text matched. If the call could not be read, one patterned deny rule
    // for this tool is enough to refuse it.
    if (!fail_closed_rules(deny, call).empty()) return PermissionDecision::Deny;
    if (call.shell) return shell_allow(allow, call);
    // Compares the raw name; in normalised form the underscore would be gone.
    if (call.tool == "apply_patch") return apply_patch_allow(allow, call);
    return tool_allow(allow, call);
}

// Gives, for example, "deny: Bash(rm:*) [startup configuration / injected rules]" for a rule
// without a source.
std::string rule_line(std::string_view kind, const PermissionRule& rule) {
    std::string line(kind);
    line += ": ";
    line += rule.text;
    line += " [";
    line += rule.source_or_default();
    line += "]";
    return line;
}

std::string joined_texts(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (const std::string& t : texts) {
        if (!out.empty()) out += separator;
        out += t;
    }
    return out;
}

}  // namespace detail

// Texts that `parse_rule` refuses are collected in `invalid_` and take no part in decisions. Deny
// is read first, so its bad texts come before those of the allow list.
PermissionRules::PermissionRules(const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
    for (const std::string& text : deny) {
        if (auto rule = parse_rule(text)) deny_.push_back(std::move(*rule));
        else invalid_.push_back(text);
    }
    for (const std::string& text : allow) {
        if (auto rule = parse_rule(text)) allow_.push_back(std::move(*rule));
        else invalid_.push_back(text);
    }
}

// The rules are taken as they are. Their `tool` must already be normalised, since matching here
// compares it directly.
PermissionRules::PermissionRules(std::vector<PermissionRule> allow, std::vector<PermissionRule> deny)
    : allow_(std::move(allow)), deny_(std::move(deny)) {}

PermissionDecision PermissionRules::evaluate(const sensitive_path::SensitivePaths& sensitive, std::string_view tool,
                                             std::string_view arguments, const std::filesystem::path& cwd) const {
    // Without rules the arguments are not even parsed.
    if (empty()) return PermissionDecision::Undecided;
    const detail::CallFacts call(sensitive, tool, arguments, cwd);
    return detail::decide(allow_, deny_, call);
}

// Reads the call afresh and decides again rather than taking the result of `evaluate`, so both
// need the same arguments and directory to agree. It then lists the matching rules, deny before
// allow, followed by the reasons why a call was refused or not granted.
std::string PermissionRules::explain(const sensitive_path::SensitivePaths& sensitive, std::string_view tool,
                                     std::string_view arguments, const std::filesystem::path& cwd) const {
    std::vector<std::string> lines;
    {  // the call's facts live only while the lines are built
        const detail::CallFacts call(sensitive, tool, arguments, cwd);
        const PermissionDecision decision =
            empty() ? PermissionDecision::Undecided : detail::decide(allow_, deny_, call);
        const auto& grantable = call.grantable();
        // Allow rules are shown for the texts they are judged on; deny rules also for the texts
        // only deny rules see.
        std::vector<std::string> texts = call.match;
        if (grantable) texts.insert(texts.end(), grantable->begin(), grantable->end());
        if (call.simple_texts) texts.insert(texts.end(), call.simple_texts->begin(), call.simple_texts->end());
        // Copied before the expanded texts and PowerShell statements are added, so those reach the
        // deny rules only.
        std::vector<std::string> denied_texts = texts;
        if (call.expanded_texts)
            denied_texts.insert(denied_texts.end(), call.expanded_texts->begin(), call.expanded_texts->end());
        denied_texts.insert(denied_texts.end(), call.statements.begin(), call.statements.end());
        for (const PermissionRule& rule : deny_)
            if (detail::deny_rule_hits(rule, call, denied_texts)) lines.push_back(detail::rule_line("deny", rule));
        for (const PermissionRule& rule : allow_)
            if (rule.matches_normalized(call.normalized, texts)) lines.push_back(detail::rule_line("allow", rule));
        // Names the rules that refused an unreadable call, as they matched no text and would not
        // show up above.
        if (const auto closed = detail::fail_closed_rules(deny_, call); !closed.empty() &&
                                                                       decision == PermissionDecision::Deny) {
            std::vector<std::string> names;
            for (const PermissionRule* rule : closed) names.push_back(rule->text);
            // The two reasons exclude each other: arguments given as an array never yield a
            // `command`, so such a call cannot count as an unreadable shell line.
            lines.push_back((call.positional() ? std::string("The arguments are given by position, so deny rules "
                                                             "with a pattern refuse them: ")
                                               : std::string("The shell command could not be split into simple "
                                                             "commands, so deny rules with a pattern refuse it: ")) +
                            detail::joined_texts(names, ", "));
        }
        // Added whatever the decision, so a matching allow rule in the list is not mistaken for a
        // grant.
        if (call.is_sensitive())
            lines.emplace_back("Sensitive arguments require a separate safety approval; allow rules do not bypass it.");
        if (decision == PermissionDecision::Undecided) {
            // PowerShell calls with a command come here too, since they have no Bash tree to take
            // grantable commands from.
            if (!grantable && call.command) {
                lines.emplace_back("Shell structure is not eligible for composed command grants.");
            } else if (grantable) {
                // Applies the same test per command as `shell_allow`, so the list names what still
                // needs a rule. It stays empty, and adds no line, when all commands are read-only.
                std::vector<std::string> uncovered;
                for (const std::string& c : *grantable)
                    if (!bash_syntax::is_read_only_command(c) && !detail::any_allow(allow_, call.normalized, {c}))
                        uncovered.push_back(c);
                if (!uncovered.empty())
                    lines.push_back("No project/user allow rule covers: " + detail::joined_texts(uncovered, "; "));
            }
        }
    }
    // Nothing matched and nothing stood in the way, so the fixed text is given instead of an empty
    // one.
    if (lines.empty()) return std::string(kNoRuleExplanation);
    return detail::joined_texts(lines, "\n");
}

}  // namespace quorvel::capabilities::shell::permission_rules
