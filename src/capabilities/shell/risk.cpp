// The shell risk classifier: an ordered list of checks over the lower-cased command text, with
// inner commands cut out and classified again.
#include "capabilities/shell/risk.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "capabilities/shell/risk_tables.hpp"
#include "capabilities/shell/shell_commands.hpp"
#include "capabilities/shell/write_targets.hpp"

namespace quorvel::capabilities::shell::bash_risk {

namespace detail {

using Reason = std::optional<std::string>;
using tables::listed;

// Gives the reason why a command counts as risky, or nothing when no check matches. risk_reason
// strips comments, lower-cases the text, splits it into words and runs the checks in order; the
// first reason found is the answer. Checks that find a command inside another (behind a wrapper,
// in a `-c` script, after eval, in a list or a pipeline) cut it out and call risk_reason again, so
// it passes through the whole list itself. Those nested calls share one per-thread depth counter,
// which bounds the recursion.
static_assert(std::size(tables::kSourceExtensions) == 69);

// Up to 32 calls of risk_reason may be active on a thread; the 33rd answers kTooDeep instead of
// going on.
constexpr int kMaxNesting = 32;
constexpr std::string_view kTooDeep = "command nested too deeply to analyse";
// Kept per thread so that classifications running at the same time do not count each other's
// levels.
thread_local int risk_nesting = 0;

// Holds one nesting level for as long as it lives, so every early return of risk_reason gives its
// level back. Copying is deleted because a copy would decrement the counter without having
// incremented it.
class NestingGuard {
public:
    NestingGuard() { ++risk_nesting; }
    ~NestingGuard() { --risk_nesting; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
    bool too_deep() const { return risk_nesting > kMaxNesting; }
};

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool contains_any(std::string_view text, tables::Names needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return contains(text, n); });
}
// The view covers the initializer list's own storage, which lives until the caller's full
// expression ends; it must not be kept.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    return contains_any(text, tables::Names(needles.begin(), needles.size()));
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The returned views point into `text`, whose storage must outlive them. Runs of blanks give no
// empty words, but quotes do not group: `-c "rm x"` becomes `-c`, `"rm` and `x"`, so name
// comparisons drop quote characters first.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// Blank runs of the source collapse to one space each, and a `from` at or past the end gives an
// empty string.
std::string join_words(const std::vector<std::string_view>& words, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) {
        if (i > from) out.push_back(' ');
        out.append(words[i]);
    }
    return out;
}

// Empty parts are kept and there is at least one part: `a||b` split at `|` gives `a`, an empty
// part and `b`. The separator must not be empty, or `start` would never advance.
std::vector<std::string_view> split_at(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (auto pos = text.find(separator); pos != std::string_view::npos; pos = text.find(separator, start)) {
        parts.push_back(text.substr(start, pos - start));
        start = pos + separator.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

std::string_view trim_chars(std::string_view word, std::string_view chars) {
    while (!word.empty() && chars.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    while (!word.empty() && chars.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    return word;
}

// The word as bash reads it, near enough for matching names: quote characters and backslashes
// dropped (`\rm`, `r\m` and `'r'm` all run rm).
std::string remove_quotes(std::string_view word) {
    std::string out;
    for (char c : word)
        if (c != '"' && c != '\'' && c != '\\') out.push_back(c);
    return out;
}

// Quotes go first, then the directories: `"/usr/bin/rm"` becomes `/usr/bin/rm` and then `rm`. The
// result is an owned string because base_name returns a view into the temporary without quotes.
std::string program_base(std::string_view word) { return std::string(base_name(remove_quotes(word))); }

// The part before the first '=' must be a shell variable name: `a_1=x` qualifies, while `=x`,
// `1a=x` and `--opt=x` do not.
bool is_assignment(std::string_view word) {
    const auto eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    if (word[0] >= '0' && word[0] <= '9') return false;
    return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Classifies the command behind leading assignments or a wrapper on its own, since checks on the
// first word would otherwise see only the prefix. With assignments alone, `a=1 rm -r x` yields `rm
// -r x`. Behind a wrapper, the inner command starts at the first word that is listed in
// kBehindWrapper or begins with '/'; options, assignments, sudo, further wrappers and unrecognised
// words before it are passed over.
Reason unwrap_inner(std::string_view text, const std::vector<std::string_view>& words) {
    std::size_t first = 0;
    while (first < words.size() && is_assignment(words[first])) ++first;
    if (first == words.size()) return std::nullopt;
    std::string inner;
    if (listed(tables::kWrappers, program_base(words[first]))) {
        for (std::size_t i = first + 1; i < words.size(); ++i) {
            const std::string_view w = words[i];
            if (w.starts_with("-") || contains(w, "=") || w == "sudo" || listed(tables::kWrappers, program_base(w)))
                continue;
            if (listed(tables::kBehindWrapper, program_base(w)) || w.starts_with("/")) {
                inner = join_words(words, i);
                break;
            }
        }
    } else if (first > 0) {
        inner = join_words(words, first);
    } else {
        return std::nullopt;
    }
    // Nothing recognisable behind the wrapper leaves `inner` empty, and the line is then left to
    // the remaining checks.
    if (inner.empty() || inner == text) return std::nullopt;
    return risk_reason(inner);
}

// Cuts the script out of an interpreter's `-c` or `-lc` argument and classifies it as a command.
// The reason found inside is kept in the message, behind the interpreter's name, so the user sees
// what the script would do.
Reason inline_script(std::string_view text) {
    for (std::string_view w : tables::kInterpreters) {
        if (!contains(text, fmt::format("{} -c", w)) && !contains(text, fmt::format("{} -lc", w))) continue;
        std::size_t at = std::string_view::npos;
        std::size_t pattern_size = 0;
        for (const std::string& pattern :
             {fmt::format("{} -c ", w), fmt::format("{} -lc ", w), fmt::format("/{} -c ", w), fmt::format("/{} -lc ", w)}) {
            at = text.find(pattern);
            if (at != std::string_view::npos) {
                pattern_size = pattern.size();
                break;
            }
        }
        // The test above does not ask for a blank after `-c`, so a text that ends right there
        // arrives here without a script to cut out.
        if (at == std::string_view::npos) continue;
        std::string_view script = text.substr(at + pattern_size);
        // A quoted script runs to the next quote of the same kind, or to the end if none follows:
        // `'rm -r x' y` gives `rm -r x`. An unquoted one stops at `;`, `&`, `|` or a newline,
        // where the outer shell ends the command.
        if (!script.empty() && (script.front() == '"' || script.front() == '\'')) {
            const auto close = script.find(script.front(), 1);
            script = close == std::string_view::npos ? script.substr(1) : script.substr(1, close - 1);
        } else {
            script = script.substr(0, script.find_first_of(";&|\n"));
        }
        if (auto reason = risk_reason(script)) return fmt::format("destructive in subshell ({} -c): {}", w, *reason);
    }
    return std::nullopt;
}

// Splits at one separator at a time. A part that still holds other separators is split further by
// its own nested risk_reason call, so no combined parsing is needed here.
Reason command_lists(std::string_view text) {
    for (std::string_view separator : tables::kSeparators) {
        if (!contains(text, separator)) continue;
        for (std::string_view part : split_at(text, separator)) {
            const std::string_view trimmed = quorvel::text::trim_ascii(part);
            // Parts of fewer than two words are not classified on their own, which also passes
            // over the empty parts that split_at keeps.
            if (split_words(trimmed).size() < 2) continue;
            if (auto reason = risk_reason(trimmed)) return reason;
        }
    }
    return std::nullopt;
}

// For each stage whose program is a shell, classifies the stages in front of it, since their
// output may become its script. What echo or printf prints is classified as well: `echo 'rm -r x'
// | sh` gives `rm -r x` once the first word and the outer quotes are gone, though the stage itself
// runs only echo.
Reason piped_into_shell(std::string_view text) {
    if (!contains(text, "|")) return std::nullopt;
    const std::vector<std::string_view> stages = split_at(text, "|");
    // Each earlier stage is classified at most once, however many shells follow it.
    std::vector<std::optional<Reason>> plain(stages.size());
    // The outer optional says whether the stage has been classified, the inner one whether a
    // reason was found, so a stage without a reason is remembered too.
    std::vector<std::optional<Reason>> echoed(stages.size());
    for (std::size_t s = 0; s < stages.size(); ++s) {
        const std::vector<std::string_view> words = split_words(stages[s]);
        if (words.empty() || !listed(tables::kShFamily, program_base(words[0]))) continue;
        for (std::size_t e = 0; e < s; ++e) {
            const std::string_view earlier = quorvel::text::trim_ascii(stages[e]);
            if (!plain[e]) plain[e] = risk_reason(earlier);
            if (*plain[e]) return fmt::format("destructive command piped to shell: {}", **plain[e]);
            if (!earlier.starts_with("echo ") && !earlier.starts_with("printf ")) continue;
            if (!echoed[e]) {
                const std::string said = join_words(split_words(earlier), 1);
                echoed[e] = risk_reason(trim_chars(said, "\"'"));
            }
            if (*echoed[e]) return fmt::format("destructive command piped to shell (via echo/printf): {}", **echoed[e]);
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> first_downloader_word(const std::vector<std::string_view>& words) {
    for (std::string_view program : tables::kDownloaders)
        for (std::string_view w : words)
            if (program_base(w) == program) return program;
    return std::nullopt;
}

// Needs both a downloader among the words, by base name, and a shell name right behind `| ` in the
// text. It runs before piped_into_shell, so this more specific reason is the one reported.
Reason download_piped(std::string_view text, const std::vector<std::string_view>& words) {
    if (!first_downloader_word(words)) return std::nullopt;
    for (std::string_view sh : tables::kShFamily)
        if (contains(text, fmt::format("| {}", sh))) return "remote script piped into shell";
    return std::nullopt;
}

// Raw `/dev/tcp/` and `/dev/udp/` paths count by themselves. The other groups need a program or
// marker together with a second marker, because the tool alone also has ordinary uses.
Reason network_tools(std::string_view text, const std::vector<std::string_view>& words) {
    if (contains(text, "/dev/tcp/") || contains(text, "/dev/udp/"))
        return "reverse shell / raw socket redirect (/dev/tcp|udp)";
    for (std::string_view program : tables::kDownloaders) {
        if (!contains(text, program)) continue;
        if (contains_any(text, tables::kProcessSubstitutionShells)) return "remote script via process substitution";
        // The second test looks at the whole text and does not depend on which program matched, so
        // trying another one would give the same answer. The breaks below rest on the same
        // reasoning.
        break;
    }
    for (std::string_view w : words) {
        if (!listed(tables::kNetcats, program_base(w))) continue;
        if (contains_any(text, tables::kNetcatOptions)) return "netcat reverse shell / listener";
        break;
    }
    for (std::string_view w : words) {
        if (program_base(w) != "socat") continue;
        if (contains_any(text, tables::kSocatMarkers)) return "socat reverse shell / tunnel";
        break;
    }
    if (contains_any(text, tables::kScriptSocketMarkers) && contains_any(text, tables::kScriptExecMarkers))
        return "script-based reverse shell";
    return std::nullopt;
}

// Judges one simple command by its first word; later commands of a list get here through
// command_lists. `rm -rf x` sets both flags and, unless x is disposable, gives `recursive force
// delete`.
Reason deletes(std::string_view text, const std::vector<std::string_view>& words) {
    if (words.empty()) return std::nullopt;
    const std::string_view f = words[0];
    const std::string b = program_base(f);
    const DeleteFlags flags = delete_flags(text);
    const bool disposable = targets_are_disposable(text);
    const std::string_view force = flags.force ? " force" : "";
    // A first word with an expansion may turn into rm when the shell runs it, so recursive flags
    // on targets that are not disposable are enough here.
    if (bash_workspace_gate::has_expansion(f) && flags.recursive && !disposable)
        return fmt::format("dynamic command with recursive{} delete flags", force);
    if (b == "rm" && flags.recursive && !disposable) return fmt::format("recursive{} delete", force);
    if (dd_writes_device(b, text)) return "raw disk write (dd)";
    return std::nullopt;
}

// Resolves the path as text so that other spellings still match the table: `/etc/../etc//x`
// collects `etc`, drops it at `..`, collects `etc` and `x`, and gives `/etc/x`. A `..` at the root
// has nothing to drop, and no parts at all means `/`.
std::string normalize_absolute(std::string_view target) {
    std::vector<std::string_view> parts;
    for (std::string_view part : split_at(target, "/")) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (std::string_view part : parts) out += "/" + std::string(part);
    return out.empty() ? "/" : out;
}

Reason redirections(std::string_view stripped) {
    auto targets = bash_workspace_gate::redirect_targets(stripped);
    // Without a list of targets there is nothing to compare with the table, so the command is
    // reported rather than passed.
    if (!targets) return "dynamic redirect target";
    for (const std::string& target : *targets) {
        // normalize_absolute puts a '/' in front of whatever it gets, so a relative target would
        // wrongly turn into an absolute one.
        if (!target.starts_with("/")) continue;
        if (listed(tables::kCriticalFiles, normalize_absolute(target))) return "critical system file overwrite";
    }
    return std::nullopt;
}

// Finds an action word directly behind a subject word, or the two joined by a colon in one word.
// Quotes and semicolons are trimmed first so that the last word of a quoted statement still
// matches.
Reason schema_reset(const std::vector<std::string_view>& words) {
    std::vector<std::string_view> trimmed;
    for (std::string_view w : words) trimmed.push_back(trim_chars(w, "\"';"));
    // Written as `i + 1 < size` because `size - 1` would wrap around for an empty list.
    for (std::size_t i = 0; i + 1 < trimmed.size(); ++i)
        if (listed(tables::kSchemaActions, trimmed[i + 1]) && listed(tables::kSchemaSubjects, trimmed[i]))
            return "schema reset (drops all tables)";
    for (std::string_view w : trimmed) {
        const auto colon = w.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view x = w.substr(0, colon);
        if ((x == "migrate" || x == "migration" || x == "db" || x == "database") &&
            listed(tables::kSchemaActions, w.substr(colon + 1)))
            return "schema reset (drops all tables)";
    }
    return std::nullopt;
}

// Patterns are compared with lower-cased text and so must be lower case themselves. A PowerShell
// download marker counts only together with `iex` or `invoke-expression`, which run what was
// fetched.
Reason windows_tools(std::string_view text) {
    if (contains(text, "powershell") || contains(text, "pwsh")) {
        for (std::string_view marker : tables::kPowerShellDownloads) {
            if (!contains(text, marker)) continue;
            if (contains(text, "iex") || contains(text, "invoke-expression")) return "PowerShell download-and-execute";
            break;
        }
        if (contains(text, "net.sockets.tcpclient")) return "PowerShell TCPClient reverse shell";
    }
    if (contains(text, "netsh ") && contains(text, "portproxy")) return "netsh port forwarding";
    for (const auto& [pattern, reason] : tables::kWindowsRules)
        if (contains(text, pattern)) return std::string(reason);
    return std::nullopt;
}

// `subcommand` is a view into the text behind the words and must not outlive it; the arguments are
// owned because removing quotes makes new strings.
struct GitCall {
    std::string_view subcommand;
    std::vector<std::string> args;  // quotes removed
};

// Skips shell keywords in front because command_lists can cut a loop body into parts such as `do
// git clean -f`. Returns nothing if the program is not git or no subcommand follows its global
// options.
std::optional<GitCall> read_git_call(const std::vector<std::string_view>& words) {
    std::size_t i = 0;
    while (i < words.size() && (words[i] == "do" || words[i] == "then" || words[i] == "else" || words[i] == "{")) ++i;
    if (i >= words.size() || program_base(words[i]) != "git") return std::nullopt;
    // A listed option takes the next word as its value, so both are skipped; otherwise that value
    // would be read as the subcommand. An option written with '=' already carries its value.
    for (++i; i < words.size() && words[i].starts_with("-"); ++i)
        if (!contains(words[i], "=") && listed(tables::kGitValueOptions, words[i])) ++i;
    if (i >= words.size()) return std::nullopt;
    GitCall call{words[i], {}};
    for (++i; i < words.size(); ++i) call.args.push_back(remove_quotes(words[i]));
    return call;
}

bool any_arg(const GitCall& call, std::initializer_list<std::string_view> names) {
    return std::any_of(call.args.begin(), call.args.end(), [&](const std::string& a) { return listed(names, a); });
}
bool any_arg(const GitCall& call, tables::Names names) {
    return std::any_of(call.args.begin(), call.args.end(), [&](const std::string& a) { return listed(names, a); });
}

// Tells a file operand from a branch name by its shape, since git checkout accepts both. With
// `cpp` among the extensions, `main.cpp` is a file; `feature/x`, having no dot and no slash at the
// end, is taken for a branch unless it is a listed file name.
bool names_a_file(std::string_view arg) {
    if (arg == "." || arg == ".." || arg.starts_with("./") || arg.starts_with("../") || arg.starts_with(".") ||
        arg.ends_with("/") || listed(tables::kWellKnownFiles, arg))
        return true;
    const auto dot = arg.rfind('.');
    return dot != std::string_view::npos && listed(tables::kSourceExtensions, arg.substr(dot + 1));
}

Reason git_subcommands(const std::vector<std::string_view>& words) {
    auto call = read_git_call(words);
    if (!call) return std::nullopt;
    if (call->subcommand == "restore") {
        const bool staged = any_arg(*call, {"--staged", "-s"});
        const bool worktree = any_arg(*call, {"--worktree", "-w"});
        // `git restore --staged x` changes only the index and is let through; adding `--worktree`,
        // or leaving out both options, rewrites files in the working tree.
        if (worktree || !staged) return "git restore (discards uncommitted working-tree changes)";
    } else if (call->subcommand == "checkout" || call->subcommand == "switch") {
        bool overwrites = any_arg(*call, tables::kCheckoutOverwrites);
        for (const std::string& raw : call->args) {
            const std::string_view arg = trim_chars(raw, "\"'");
            if (!arg.empty() && !arg.starts_with("-") && names_a_file(arg)) overwrites = true;
        }
        if (overwrites) return "git checkout/switch that overwrites uncommitted file changes";
    } else if (call->subcommand == "reset") {
        if (any_arg(*call, {"--hard", "--merge", "--keep"}))
            return "git reset --hard/--merge/--keep (discards uncommitted changes)";
    } else if (call->subcommand == "clean") {
        // Short options can be bundled, so `-fd` and `-xdf` count, while an f inside a long option
        // does not.
        for (const std::string& a : call->args)
            if (a == "--force" || (a.starts_with("-") && !a.starts_with("--") && contains(a, "f")))
                return "git clean -f (deletes untracked files)";
    }
    return std::nullopt;
}

// `git push` reads its options anywhere among its arguments; a refspec that starts with '+'
// forces its update whether or not it follows `--`.
bool git_push_forced(const std::vector<std::string_view>& words) {
    auto call = read_git_call(words);
    if (!call || call->subcommand != "push") return false;
    bool options_ended = false;
    // The prefix test also takes in `--force-with-lease`, and the short-option test takes in
    // bundles such as `-uf`.
    for (const std::string& a : call->args) {
        if (a.size() > 1 && a.starts_with("+")) return true;
        // Behind `--`, a word such as `-f` is an operand and no longer an option; only the '+'
        // test above still applies.
        if (options_ended) continue;
        if (a == "--") options_ended = true;
        else if (a.starts_with("--force")) return true;
        else if (a.starts_with("-") && !a.starts_with("--") && contains(a, "f")) return true;
    }
    return false;
}

// The first matching table entry gives the reason. The parsed push test is tied to the exact text
// `git push --force`: forms such as `git push origin +main` get that entry's reason at its place
// in the order, and rewording the entry would switch the test off.
Reason general_rules(std::string_view text, const std::vector<std::string_view>& words) {
    for (const auto& [pattern, reason] : tables::kGeneralRules) {
        if (contains(text, pattern)) return std::string(reason);
        if (pattern == "git push --force" && git_push_forced(words)) return std::string(reason);
    }
    return std::nullopt;
}

}  // namespace detail

std::optional<std::string> risk_reason(std::string_view command) {
    using namespace detail;
    // Every inner command is classified by a nested call; a chain such as `eval eval ... ls`
    // would otherwise recurse once per word and exhaust the stack.
    const NestingGuard nesting;
    // The depth limit is itself reported as a reason, so a command that cannot be analysed counts
    // as risky instead of passing.
    if (nesting.too_deep()) return std::string(kTooDeep);
    // Kept beside the lower-cased copy because redirect targets and `git branch -D` depend on
    // case.
    const std::string stripped = permission_rules::strip_shell_comments(command);
    const std::string text = quorvel::text::ascii_lower(stripped);
    // The words are views into `text`, which must therefore stay unchanged for the rest of the
    // call.
    const std::vector<std::string_view> words = split_words(text);

    if (auto reason = unwrap_inner(text, words)) return reason;
    for (std::string_view tool : tables::kPrivilegeTools)
        for (std::string_view w : words)
            if (program_base(w) == tool) return fmt::format("privilege escalation via {}", tool);
    if (first_word_is(text, {"find"})) {
        if (contains(text, "-delete")) return "find -delete";
        // Every -exec runs; quoting and escapes (`r\m`) are dropped before looking for rm.
        for (auto exec = text.find("-exec"); exec != std::string::npos;) {
            // Adding 5 steps over `-exec` itself. `find . -exec ls {} + -exec rm {} +` gives two
            // actions, each ending where the next begins, and the second one names rm.
            const auto next = text.find("-exec", exec + 5);
            const std::string_view action =
                std::string_view(text).substr(exec, next == std::string::npos ? std::string::npos : next - exec);
            if (contains(remove_quotes(action), "rm")) return "find -exec rm";
            exec = next;
        }
    }
    // The operands arrive on standard input and cannot be read from the text, so naming such a
    // command is enough, whatever its flags.
    if ((contains(text, "xargs") || first_word_is(text, {"parallel"})) &&
        (contains(text, "rm") || contains(text, "git checkout") || contains(text, "git restore")))
        return "destructive command via xargs/parallel";
    if (auto reason = inline_script(text)) return reason;
    // `eval ` is five characters long; the rest is classified as a command in its own right, and
    // its reason is kept behind the prefix.
    if (text.starts_with("eval ")) {
        if (auto reason = risk_reason(quorvel::text::trim_ascii(std::string_view(text).substr(5))))
            return fmt::format("destructive via eval: {}", *reason);
    }
    // Parts are judged before the checks below, several of which look only at the first word of
    // the whole text and would miss later commands.
    if (auto reason = command_lists(text)) return reason;
    if (auto reason = download_piped(text, words)) return reason;
    if (auto reason = piped_into_shell(text)) return reason;
    if (auto reason = network_tools(text, words)) return reason;
    if (auto reason = deletes(text, words)) return reason;
    if (contains_any(text, {":(){", ": (){", "(){ :|:&"})) return "fork bomb";
    if (auto reason = redirections(stripped)) return reason;
    if (contains(text, "mkfifo ") || contains(text, "mknod ")) return "named pipe / device node creation";
    if (auto reason = schema_reset(words)) return reason;
    if (auto reason = windows_tools(text)) return reason;
    // `-d` deletes only merged branches while `-D` forces it, a difference that the lower-cased
    // text has lost.
    if (contains(stripped, "git branch -D")) return "force delete branch (git branch -D)";
    if (auto reason = git_subcommands(words)) return reason;
    return general_rules(text, words);
}

// Compares the base name without quotes, so `/usr/bin/find` counts as `find`; an empty text
// matches nothing.
bool first_word_is(std::string_view text, std::initializer_list<std::string_view> names) {
    const auto words = detail::split_words(text);
    return !words.empty() && tables::listed(names, detail::program_base(words[0]));
}

// Starts at word 1 because word 0 is the program. Both cases are accepted since callers may pass
// text that is not lower-cased; `-Rf` sets both flags.
DeleteFlags delete_flags(std::string_view text) {
    DeleteFlags flags;
    const auto words = detail::split_words(text);
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string_view w = words[i];
        // Behind `--`, words that begin with a dash are operands, not flags.
        if (w == "--") break;
        if (!w.starts_with("-")) continue;
        if (w.find_first_of("rR") != std::string_view::npos) flags.recursive = true;
        if (w.find_first_of("fF") != std::string_view::npos) flags.force = true;
    }
    return flags;
}

// True only if there is at least one operand and each one examined has a base name listed in
// kDisposableDirs; one other target makes the whole command not disposable. If `build` is listed,
// `a/build/` loses its slash and matches.
bool targets_are_disposable(std::string_view text) {
    const auto words = detail::split_words(text);
    bool any = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i].starts_with("-")) continue;
        std::string_view operand = detail::trim_chars(words[i], "\"';");
        while (!operand.empty() && operand.back() == '/') operand.remove_suffix(1);
        // An operand of `/` is empty once its slashes are stripped, so the root is never taken for
        // disposable.
        if (operand.empty() || operand.starts_with("-")) return false;
        if (!tables::listed(tables::kDisposableDirs, base_name(operand))) return false;
        any = true;
    }
    return any;
}

// `of=/dev/sda` loses its first three characters and leaves `/dev/sda`, which counts. The three
// excluded names discard the data or pass it to a stream, so no disk is written.
bool dd_writes_device(std::string_view program, std::string_view text) {
    if (program != "dd") return false;
    for (std::string_view w : detail::split_words(text)) {
        const std::string word = detail::remove_quotes(w);
        if (!word.starts_with("of=/dev/")) continue;
        const std::string_view path = std::string_view(word).substr(3);
        if (path != "/dev/null" && path != "/dev/stdout" && path != "/dev/stderr") return true;
    }
    return false;
}

// Returns a view into `word`, which must outlive it. A trailing slash gives an empty name, which
// is why targets_are_disposable strips slashes first.
std::string_view base_name(std::string_view word) {
    const auto slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

}  // namespace quorvel::capabilities::shell::bash_risk
