// The destructive-target analysis of the bash workspace gate and the outside scope keys.
#include "capabilities/shell/workspace_gate.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.hpp"
#include "capabilities/shell/shell_commands.hpp"
#include "capabilities/shell/syntax_tree.hpp"
#include "capabilities/shell/write_targets.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/tools/tool_paths.hpp"
#include "capabilities/tools/write_approval.hpp"

namespace quorvel::capabilities::shell::bash_workspace_gate {

namespace workspace_gate_detail {

// Works out which paths a bash command would delete or overwrite, and from that whether it may run
// unasked. judge calls analyze, which joins continued lines and starts analyze_script; that splits
// the script into simple commands, and note_command picks a reader for each program. Readers that
// meet a nested script go back into analyze_script one level deeper. All of them report into one
// Collector, where a single unreadable part makes the whole command unresolvable. judge then looks
// for protected targets first and for targets outside the workspace second.
constexpr int kMaxScriptDepth = 4;

// A subset of kFileCommands. Under `find -exec` these act on the found files, so the start paths
// stand for their targets; the other file commands there make the command unresolvable.
constexpr std::array<std::string_view, 5> kRemovers = {"rm", "rmdir", "unlink", "shred", "truncate"};
constexpr std::array<std::string_view, 11> kFileCommands = {"rm",  "rmdir", "unlink", "mv", "cp", "shred",
                                                            "truncate", "dd", "tee", "ln", "sed"};
// busybox is listed as a shell but also runs applets, so note_command tests for an applet before
// it consults this list.
constexpr std::array<std::string_view, 6> kShells = {"bash", "sh", "zsh", "dash", "ksh", "busybox"};
constexpr std::array<std::string_view, 3> kDirChanges = {"cd", "pushd", "popd"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// One simple command: its words as written and where its program word is.
struct Words {
    // Quotes are still on these words. Readers call dequote themselves, because note_shell and
    // note_eval need to see which quote a script was written in.
    std::vector<std::string> tokens;
    // Means something only when `found` is true; name() and args() check that before they index.
    std::size_t program = 0;
    bool found = false;

    std::string name() const { return found ? program_of(tokens[program]) : std::string(); }
    std::vector<std::string> args() const {
        return found ? std::vector<std::string>(tokens.begin() + static_cast<std::ptrdiff_t>(program) + 1, tokens.end())
                     : std::vector<std::string>{};
    }
};

Words words_of(std::string_view text) {
    Words w;
    w.tokens = tokenize(quorvel::text::trim_ascii(text));
    const CommandIndex index = command_index(w.tokens);
    w.found = index.found;
    w.program = index.index;
    return w;
}

// Words bash still expands after quoting is gone: a brace list or sequence (`{a,b}`, `{1..3}`),
// a tilde form other than the home folder (`~+`, `~-`, `~user`), or a word split by a line
// continuation. The text does not say which paths they name.
bool expands_further(std::string_view word) {
    if (word.find('\n') != std::string_view::npos) return true;
    if (word.starts_with("~") && word != "~" && !word.starts_with("~/")) return true;
    // Each opening brace is tried with the next closing one: `x{a}{1..3}` passes over `a` and
    // stops at `1..3`. A plain `{}` holds neither a comma nor dots and does not count.
    for (std::size_t open = word.find('{'); open != std::string_view::npos; open = word.find('{', open + 1)) {
        const std::size_t close = word.find('}', open);
        if (close == std::string_view::npos) break;
        const std::string_view inside = word.substr(open + 1, close - open - 1);
        if (inside.find(',') != std::string_view::npos || inside.find("..") != std::string_view::npos) return true;
    }
    return false;
}

// What the readers have learned so far about the whole command line. `kind` only moves forward,
// from None to Targets to Unresolvable: add() changes it only from None, so a target found later
// cannot undo an unresolvable verdict.
struct Collector {
    Analysis::Kind kind = Analysis::Kind::None;
    std::vector<std::string> targets;
    bool recursive = false;
    bool dir_changed = false;

    void unresolvable() { kind = Analysis::Kind::Unresolvable; }
    // Takes a word whose quotes are already gone; raw words go through add_literal, which also
    // checks for expansions.
    void add(std::string target) {
        if (expands_further(target)) return unresolvable();
        if (kind == Analysis::Kind::None) kind = Analysis::Kind::Targets;
        targets.push_back(std::move(target));
    }
    void add_literal(const std::string& raw) {
        const std::string word = dequote(raw);
        if (has_expansion(word)) unresolvable();
        else if (!word.empty()) add(word);
    }
};

// Declared early because the readers of nested scripts below call it, and it reaches them again
// through note_command.
void analyze_script(std::string_view script, int depth, Collector& out);

// True for `-rf` with `f`. A lone `-` fails on size and `--force` on its second dash.
bool is_short_cluster_with(std::string_view word, char flag) {
    return word.size() > 1 && word[0] == '-' && word[1] != '-' && word.find(flag) != std::string_view::npos;
}

// `find PATH... EXPRESSION`: a removal acts on the trees under the start paths.
void note_find(const std::vector<std::string>& args, Collector& out) {
    std::vector<std::string> starts;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string word = dequote(args[i]);
        // The start paths end at the first option, parenthesis or `!`; from there on words are
        // read as the expression.
        if (word.starts_with("-") || word == "(" || word == "!" || word == ")") break;
        starts.push_back(args[i]);
    }
    bool removes = false;
    for (; i < args.size(); ++i) {
        const std::string word = dequote(args[i]);
        if (word == "-delete") {
            removes = true;
        } else if (word == "-fprint" || word == "-fprint0" || word == "-fprintf" || word == "-fls") {
            // These actions write a file of their own, so it is a target even when nothing is
            // removed. Taking the file name here keeps it from being read as an action.
            if (i + 1 < args.size()) out.add_literal(args[++i]);
        } else if (word == "-exec" || word == "-execdir" || word == "-ok" || word == "-okdir") {
            if (i + 1 >= args.size()) continue;
            const std::string program = program_of(args[i + 1]);
            // A shell, xargs or a copying or moving command would work on paths known only while
            // find runs, so the text cannot name its targets.
            if (has_expansion(args[i + 1]) || listed(kShells, program) || program == "xargs" ||
                (listed(kFileCommands, program) && !listed(kRemovers, program)))
                out.unresolvable();
            else if (listed(kRemovers, program))
                removes = true;
        }
    }
    // Start paths count only when something is removed. `find a b -name x -delete` yields the
    // targets a and b and sets `recursive`; without `-delete` it yields nothing.
    if (!removes) return;
    out.recursive = true;
    if (starts.empty()) out.add(".");
    for (const std::string& start : starts) out.add_literal(start);
}

// `git [-C DIR] clean ...` removes untracked files under its path specs (the current folder by default).
void note_git(const std::vector<std::string>& args, Collector& out) {
    std::string dir;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string word = dequote(args[i]);
        // These options take the next word as their value. It has to be consumed, or the value of
        // `-c` would be taken for the subcommand.
        if (word == "-C" || word == "-c" || word == "--git-dir" || word == "--work-tree" || word == "--namespace") {
            if (i + 1 >= args.size()) return;
            const std::string value = dequote(args[++i]);
            if (word == "-C" || word == "--work-tree") {
                if (has_expansion(value)) return out.unresolvable();
                // Repeated folders add up as in git: `-C a -C b` gives `a`, then `a/b`, while an
                // absolute value starts afresh.
                dir = dir.empty() || value.starts_with("/") ? value : dir + "/" + value;
            }
        } else if (word.starts_with("--work-tree=")) {
            dir = word.substr(12);
            if (has_expansion(dir)) return out.unresolvable();
        } else if (!word.starts_with("-")) {
            break;
        }
    }
    // The first word that is not an option is the subcommand; only `clean` is read here.
    if (i >= args.size() || dequote(args[i]) != "clean") return;
    std::vector<std::string> specs;
    bool after_dashes = false;
    for (++i; i < args.size(); ++i) {
        const std::string word = dequote(args[i]);
        if (!after_dashes && word == "--") {
            after_dashes = true;
        } else if (!after_dashes && (word == "-n" || word == "--dry-run" || is_short_cluster_with(word, 'n'))) {
            // A dry run removes nothing, and no target has been added yet, so leaving here leaves
            // the Collector untouched.
            return;
        } else if (!after_dashes && (word == "-e" || word == "--exclude")) {
            // Skips the exclude pattern, which would otherwise be taken for a path to clean.
            ++i;
        } else if (after_dashes || !word.starts_with("-")) {
            if (has_expansion(word)) return out.unresolvable();
            specs.push_back(word);
        }
    }
    // `git -C a clean -f` gets the spec `.` and so the target `a/.`.
    if (specs.empty()) specs.emplace_back(".");
    out.recursive = true;
    for (const std::string& spec : specs) {
        // Specs are relative to the folder git runs in: with dir `a/b`, the spec `x` becomes
        // `a/b/x`. An absolute spec stands alone.
        if (dir.empty() || spec.starts_with("/")) out.add(spec);
        else out.add(dir + "/" + spec);
    }
}

// `bash -c SCRIPT`, `sh -ec SCRIPT`: the script is read like a command line of its own.
void note_shell(const std::vector<std::string>& args, int depth, Collector& out) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string word = dequote(args[i]);
        if (!word.starts_with("-")) return;  // a script file or nothing: not read here
        if (word == "-c" || is_short_cluster_with(word, 'c')) {
            if (i + 1 >= args.size()) return;
            const std::string& raw = args[i + 1];
            // The outer shell leaves a single-quoted script alone, so its expansions are judged
            // when the script itself is read. In other quoting the outer shell expands first, and
            // the script that would run is not known from the text.
            if (raw.starts_with("\"") || !raw.starts_with("'")) {
                if (has_expansion(raw)) return out.unresolvable();
            }
            return analyze_script(dequote(raw), depth + 1, out);
        }
    }
}

void note_eval(const std::vector<std::string>& args, int depth, Collector& out) {
    std::string script;
    for (const std::string& raw : args) {
        // eval joins its words with spaces and reads the result again, so `eval 'rm -r' build` is
        // analyzed as `rm -r build`. As in note_shell, only single quotes keep an expansion for
        // the inner reading.
        if (!raw.starts_with("'") && has_expansion(raw)) return out.unresolvable();
        if (!script.empty()) script.push_back(' ');
        script += dequote(raw);
    }
    analyze_script(script, depth + 1, out);
}

// xargs takes its paths from standard input, which the text does not show. Every word is tested
// rather than the first one, so `xargs -n 1 rm` is caught without knowing which options take a
// value.
void note_xargs(const std::vector<std::string>& args, Collector& out) {
    for (const std::string& raw : args) {
        const std::string program = program_of(raw);
        if (listed(kFileCommands, program) || listed(kShells, program) || program == "find" || program == "git" ||
            program == "install" || program == "rsync")
            return out.unresolvable();
    }
}

bool removes_recursively(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(), [](const std::string& raw) {
        const std::string word = dequote(raw);
        return word == "--recursive" || is_short_cluster_with(word, 'r') || is_short_cluster_with(word, 'R');
    });
}

// `install` and `rsync` overwrite their destination like `cp`; `rsync --delete` also removes
// whatever the destination holds that the source lacks.
void note_copier(const std::string& program, const std::vector<std::string>& args, Collector& out) {
    auto found = operands(args);
    if (!found) return out.unresolvable();
    // An explicit target folder wins; otherwise the last of at least two operands is the
    // destination. With a single operand there is none, and nothing is noted.
    std::optional<std::string> destination = found->target_dir;
    if (!destination && found->operands.size() >= 2) destination = found->operands.back();
    if (!destination) return;
    if (program == "rsync") {
        const std::string::size_type colon = destination->find(':');
        // A colon before the first slash, or with no slash at all, marks a remote place:
        // `host:/srv` has its colon at 4 and its slash at 5. In `./a:b` the slash comes first, so
        // it is a local path.
        if (colon != std::string::npos && destination->find('/') > colon) return;  // another host
        // Matching the prefix also covers the longer forms such as `--delete-after`.
        if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return dequote(a).starts_with("--delete"); }))
            out.recursive = true;
    }
    out.add(*destination);
}

// Reads one simple command and sends it to the reader for its program. A program with no branch
// here adds nothing, so a command made only of such programs, without redirects, ends as
// Kind::None.
void note_command(std::string_view text, int depth, Collector& out) {
    const Words w = words_of(text);
    if (!w.found) return;
    // When the program's own name is expanded, it could be any program, including one that removes
    // files.
    if (has_expansion(w.tokens[w.program])) return out.unresolvable();
    const std::string program = w.name();
    const std::vector<std::string> args = w.args();
    if (listed(kDirChanges, program)) {
        // The change is recorded, not followed; analyze decides at the end whether it matters for
        // the targets found.
        out.dir_changed = true;
        return;
    }
    if (listed(kFileCommands, program)) {
        // write_targets gets the whole command text instead of `args` and does its own reading of
        // the words.
        const WriteTargets found = write_targets(text);
        if (found.kind == WriteTargets::Kind::Undetermined) return out.unresolvable();
        for (const std::string& path : found.paths) out.add(path);
        if (program == "rm" && removes_recursively(args)) out.recursive = true;
    } else if (program == "install" || program == "rsync") {
        note_copier(program, args, out);
    } else if (program == "find") {
        note_find(args, out);
    } else if (program == "git") {
        note_git(args, out);
    } else if (program == "xargs") {
        note_xargs(args, out);
    } else if (program == "busybox" && !args.empty() && !dequote(args.front()).starts_with("-") &&
               program_of(args.front()) != "sh" && program_of(args.front()) != "ash") {
        // `busybox rm x` runs its applet like the plain command.
        std::string applet;
        // The words are joined raw, with their quotes, so that the nested call splits them the
        // same way again.
        for (const std::string& arg : args) applet += (applet.empty() ? "" : " ") + arg;
        // This recursion does not pass through analyze_script, so it needs its own depth check.
        if (depth >= kMaxScriptDepth) return out.unresolvable();
        note_command(applet, depth + 1, out);
    } else if (listed(kShells, program)) {
        // For busybox the applet name is dropped, so `busybox sh -c 'rm x'` reaches note_shell as
        // `-c 'rm x'`. An empty list is left as it is, since there is no first word to skip.
        note_shell(program == "busybox" ? std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()) : args,
                   depth, out);
    } else if (program == "eval") {
        note_eval(args, depth, out);
    }
}

// The simple commands of a line, each as text: from the syntax tree, which finds them inside
// subshells and substitutions; by the textual split when the line does not parse.
std::vector<std::string> command_texts(std::string_view script) {
    std::vector<std::string> out;
    if (auto tree = bash_syntax::parse_bash(script)) {
        // A tree that gives no command list falls through to the textual split, just like a failed
        // parse.
        if (auto commands = permission_rules::parse_shell_commands(*tree, permission_rules::ArgumentWords::All)) {
            for (const permission_rules::SimpleCommand& command : *commands) {
                std::string text = command.name;
                for (const std::string& arg : command.args) text += " " + arg;
                out.push_back(std::move(text));
            }
            return out;
        }
    }
    return split_segments(script);
}

// Reads one script at one nesting level: redirect targets from the whole text, then each simple
// command in it.
void analyze_script(std::string_view script, int depth, Collector& out) {
    // The command line is depth 0 and scripts nested up to four deep are read; a fifth would
    // arrive as depth 5 and makes the command unresolvable instead of being skipped.
    if (depth > kMaxScriptDepth) return out.unresolvable();
    auto redirects = redirect_targets(script);
    if (!redirects) return out.unresolvable();
    for (std::string& target : *redirects) out.add(std::move(target));
    for (const std::string& text : command_texts(script)) note_command(text, depth, out);
}

// Home paths count as fixed, because a `cd` does not change where `~/x` points.
bool is_relative_target(std::string_view target) {
    return !(target.starts_with("/") || target == "~" || target.starts_with("~/"));
}

// Bash drops a backslash before a line feed before it splits words, so `.\<LF>./x` is `../x`.
std::string without_continuations(std::string_view command) {
    std::string out;
    out.reserve(command.size());
    for (std::size_t i = 0; i < command.size(); ++i) {
        // substr may start exactly at the end of the text, where it gives an empty view, so a
        // backslash as the last character needs no extra test.
        if (command[i] == '\\' && command.substr(i + 1, 1) == "\n") {
            ++i;
        } else if (command[i] == '\\' && command.substr(i + 1, 2) == "\r\n") {
            i += 2;
        } else if (command[i] == '\\' && i + 1 < command.size()) {
            out.push_back(command[i]);  // an escaped backslash does not join lines
            // Both characters are copied in one step, so in `\\` before a line feed the second
            // backslash cannot pair with the line feed.
            out.push_back(command[++i]);
        } else {
            out.push_back(command[i]);
        }
    }
    return out;
}

}  // namespace workspace_gate_detail

Analysis analyze(std::string_view command) {
    namespace d = workspace_gate_detail;
    if (quorvel::text::is_blank(command)) return {};
    d::Collector out;
    d::analyze_script(d::without_continuations(command), 0, out);
    // After a folder change a relative target no longer says which file it means, as in `cd /x &&
    // rm y`. The order of the two is not recorded, so a `cd` after the removal counts as well.
    // Absolute and home targets keep their verdict.
    if (out.kind == Analysis::Kind::Targets && out.dir_changed &&
        std::any_of(out.targets.begin(), out.targets.end(), [](const std::string& t) { return d::is_relative_target(t); }))
        out.unresolvable();
    // Targets gathered before an unresolvable part are dropped here, so callers never see a
    // partial list as if it were complete.
    if (out.kind != Analysis::Kind::Targets) return {out.kind, {}, false};
    return {out.kind, std::move(out.targets), out.recursive};
}

// Lists each source with its destination, which the flat target list of analyze does not tell. The
// text must already have its line continuations removed, as judge does.
std::vector<MovePair> move_pairs(std::string_view command) {
    namespace d = workspace_gate_detail;
    std::vector<MovePair> pairs;
    for (const std::string& text : d::command_texts(command)) {
        const d::Words w = d::words_of(text);
        if (!w.found || w.name() != "mv") continue;
        auto found = operands(w.args());
        if (!found) continue;
        if (found->target_dir) {
            // With an explicit target folder every operand is a source.
            for (const std::string& source : found->operands) pairs.emplace_back(source, *found->target_dir);
        } else if (found->operands.size() >= 2) {
            // The last operand is the destination of all the others: `mv a b dst` gives (a, dst)
            // and (b, dst).
            for (std::size_t i = 0; i + 1 < found->operands.size(); ++i)
                pairs.emplace_back(found->operands[i], found->operands.back());
        }
    }
    return pairs;
}

OutsideKeys outside_scope_keys(const std::vector<std::string>& written, const std::vector<MovePair>& pairs,
                               const std::filesystem::path& base, const std::filesystem::path& workspace) {
    namespace wa = tools::write_approval;
    std::vector<std::string> outside;
    for (const std::string& target : written) {
        // Targets in the workspace or a temporary folder need no key.
        if (wa::inside_workspace(target, base, workspace) || wa::inside_temp_dir(target, base)) continue;
        if (std::find(outside.begin(), outside.end(), target) == outside.end()) outside.push_back(target);
    }
    for (const auto& [source, destination] : pairs) {
        // Only moves that carry something out of the workspace count. The temporary folder is not
        // exempt here: `mv src/a /tmp/a` passes the loop above but is added by this one.
        if (!wa::inside_workspace(source, base, workspace) || wa::inside_workspace(destination, base, workspace))
            continue;
        if (std::find(outside.begin(), outside.end(), destination) == outside.end()) outside.push_back(destination);
    }
    OutsideKeys out;
    out.nothing_outside = outside.empty();
    for (const std::string& target : outside)
        out.keys.push_back(std::string(wa::kBashDirPrefix) + wa::scope_directory(target, base));
    // Sorting and removing repeats makes the keys independent of the order in which the command
    // names its targets, so swapping two paths asks for the same permission.
    std::sort(out.keys.begin(), out.keys.end());
    out.keys.erase(std::unique(out.keys.begin(), out.keys.end()), out.keys.end());
    return out;
}

// Checks the target as written, then resolved against the working folder, then with links
// followed; one match is enough.
bool is_protected_command_target(std::string_view target, const std::filesystem::path& working_dir,
                                 const std::filesystem::path& user_data_dir) {
    namespace wa = tools::write_approval;
    // A drive or UNC text is judged as written too: a shell on the product's own platform reads it
    // as that system place, not as a file beside the workspace.
    if (tools::is_absolute_path(target) && wa::is_protected_target(std::filesystem::path(target), user_data_dir))
        return true;
    const std::filesystem::path resolved = tools::resolve_tool_path(target, working_dir);
    if (wa::is_protected_target(resolved, user_data_dir)) return true;
    // A link in the workspace may lead into a protected place.
    auto real = wa::resolve_missing_ok(resolved);
    // When the links cannot be resolved there is no path to test, and the answer rests on the two
    // checks above.
    return real && wa::is_protected_target(*real, user_data_dir);
}

// Turns the analysis into a decision. Sensitive outcomes carry no key, while outside ones carry
// the key that names their scope.
GateDecision judge(std::string_view command, const std::filesystem::path& working_dir,
                   const sensitive_path::SensitivePaths& sensitive, std::string_view permission_key) {
    const Analysis analysis = analyze(command);
    if (analysis.kind == Analysis::Kind::None) return {};
    if (analysis.kind == Analysis::Kind::Unresolvable) {
        // With no target list to check, the whole command text is tested for sensitive paths
        // before the general question is chosen.
        if (sensitive.is_sensitive(command)) return {GateDecision::Kind::AskSensitive, {}, false};
        return {GateDecision::Kind::AskOutside, std::string(kUnresolvablePrefix) + std::string(permission_key), true};
    }
    // Runs before the outside check, so one protected target decides the outcome even when the
    // others lie in the workspace.
    for (const std::string& target : analysis.targets)
        if (is_protected_command_target(target, working_dir, sensitive.data_dir()))
            return {GateDecision::Kind::AskSensitive, {}, false};
    // The working folder serves both as the base for relative paths and as the workspace.
    // Continuations are removed again because analyze worked on its own copy.
    const OutsideKeys outside = outside_scope_keys(
        analysis.targets, move_pairs(workspace_gate_detail::without_continuations(command)), working_dir, working_dir);
    if (outside.nothing_outside) return {};
    // Several folders make one key joined with `+`, in the sorted order from outside_scope_keys.
    std::string key;
    for (const std::string& one : outside.keys) {
        if (!key.empty()) key += '+';
        key += one;
    }
    // The last field is false for recursive removals: `rm -r /a/x` gets false where `rm /a/x` gets
    // true.
    return {GateDecision::Kind::AskOutside, std::move(key), !analysis.recursive};
}

}  // namespace quorvel::capabilities::shell::bash_workspace_gate
