// Generates bash, elvish, fish, PowerShell and zsh completion scripts from the command tree.
#include "cli/completion.hpp"

#include <vector>

#include "base/text.hpp"
#include "cli/help.hpp"

namespace quorvel::cli {

namespace {

// One visible command with the words that lead to it from the program name.
struct Node {
    // For fish the path starts empty and the root has no words; the other generators start it with
    // the program name, so their root has one.
    std::vector<std::string> words;
    // Points into the command tree, which has to outlive the nodes.
    const CommandSpec* cmd;
};

// Walks the tree depth first and puts a command before its children, so `out[0]` is the root. A
// hidden subcommand is skipped with everything below it.
void collect(const CommandSpec& cmd, std::vector<std::string> words, std::vector<Node>& out) {
    out.push_back({words, &cmd});
    for (const CommandSpec& sub : cmd.subcommands) {
        if (sub.hidden) continue;
        // A fresh copy for each child keeps one sibling's name out of the next sibling's path.
        std::vector<std::string> next = words;
        next.push_back(sub.name);
        collect(sub, std::move(next), out);
    }
}

// `kind` only separates positionals from the rest: asking for ArgKind::Option returns flags as
// well. Callers that need options with a value test the kind again.
std::vector<const ArgSpec*> visible_args(const CommandSpec& cmd, ArgKind kind) {
    std::vector<const ArgSpec*> out;
    for (const ArgSpec& a : cmd.args)
        if (!a.hidden && (a.kind == ArgKind::Positional) == (kind == ArgKind::Positional)) out.push_back(&a);
    return out;
}

std::vector<const CommandSpec*> visible_subs(const CommandSpec& cmd) {
    std::vector<const CommandSpec*> out;
    for (const CommandSpec& s : cmd.subcommands)
        if (!s.hidden) out.push_back(&s);
    return out;
}

// Works for a single line too: find() then returns npos, and substr() takes the whole text.
std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

std::string join(const std::vector<std::string>& words, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) out += (i ? std::string(sep) : "") + words[i];
    return out;
}

// '…' with the quote doubled (PowerShell, elvish) or escaped (fish, zsh).
std::string doubled_quote(std::string_view text) { return "'" + text::replace_all(std::string(text), "'", "''") + "'"; }

// Gives both spellings in one string, for example `-C --dir`, which bash later splits into
// separate candidates.
std::string option_words(const ArgSpec& a) {
    std::vector<std::string> words;
    if (a.short_name) words.push_back(std::string("-") + a.short_name);
    if (!a.long_name.empty()) words.push_back("--" + a.long_name);
    return join(words, " ");
}

// The script it writes has three parts: a loop over the typed words that works out the current
// command, a `case` with the candidates for each command, and a helper that fills COMPREPLY. The
// command is tracked as one flattened name in `cmd`.
std::string bash(const CommandSpec& root, std::string_view program) {
    std::vector<Node> nodes;
    collect(root, {std::string(program)}, nodes);
    // Flattens a path into one shell-friendly name: `app`, `mcp`, `add-github-oauth` becomes
    // `app__mcp__add_github_oauth`. Sibling names that differ only in `-` and `_` would collide.
    auto fn_name = [](const std::vector<std::string>& words) {
        return text::replace_all(join(words, "__"), "-", "_");
    };
    // The helper is written after the function that calls it. That works because bash looks a
    // function up when it is called.
    const std::string candidates = "_" + fn_name({std::string(program)}) + "_candidates";
    std::string out = "_" + std::string(program) + "() {\n";
    out += "    local i cur prev opts cmd skip\n    COMPREPLY=()\n";
    out += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n    prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
    out += "    cmd=\"\"\n    opts=\"\"\n    skip=\"\"\n\n";
    // The value of an option is skipped, so that a value equal to a subcommand name is not taken
    // for it; bash splits "--opt=value" into three words.
    out += "    for i in \"${COMP_WORDS[@]:0:COMP_CWORD}\"; do\n";
    // An `=` leaves `skip` set. For `--dir=x`, split into `--dir`, `=` and `x`, the option sets
    // it, the `=` keeps it and `x` clears it, so `x` is never compared with subcommand names.
    out += "        if [[ -n \"${skip}\" ]]; then\n            [[ \"${i}\" == \"=\" ]] || skip=\"\"\n";
    out += "            continue\n        fi\n";
    out += "        case \"${cmd},${i}\" in\n";
    // Bash passes the name of the completed command as `$1`. While `cmd` is still empty, that word
    // selects the root.
    out += "            \",$1\")\n                cmd=\"" + fn_name(nodes[0].words) + "\"\n                ;;\n";
    // Each arm is a transition from the current command and a word to the next command: `app,mcp`
    // sets `cmd` to `app__mcp`. Words without an arm leave `cmd` as it is.
    for (const Node& n : nodes) {
        std::vector<const CommandSpec*> subs = visible_subs(*n.cmd);
        for (const CommandSpec* sub : subs) {
            std::vector<std::string> words = n.words;
            words.push_back(sub->name);
            out += "            " + fn_name(n.words) + "," + sub->name + ")\n                cmd=\"" + fn_name(words) +
                   "\"\n                ;;\n";
        }
        // Without subcommands there is no deeper command to enter by mistake, so option values
        // need no skipping there.
        if (subs.empty()) continue;
        std::vector<std::string> valued;
        for (const ArgSpec* a : visible_args(*n.cmd, ArgKind::Option)) {
            if (a->kind != ArgKind::Option) continue;
            if (!a->long_name.empty()) valued.push_back(fn_name(n.words) + ",--" + a->long_name);
            if (a->short_name) valued.push_back(fn_name(n.words) + ",-" + a->short_name);
        }
        // An empty list must be left out, since a `case` arm without a pattern is a syntax error
        // in bash.
        if (!valued.empty()) out += "            " + join(valued, "|") + ")\n                skip=1\n                ;;\n";
    }
    out += "            *)\n                ;;\n        esac\n    done\n\n    case \"${cmd}\" in\n";
    for (const Node& n : nodes) {
        std::vector<std::string> opts;
        for (const ArgSpec* a : visible_args(*n.cmd, ArgKind::Option)) opts.push_back(option_words(*a));
        for (const ArgSpec* a : visible_args(*n.cmd, ArgKind::Positional)) {
            // A positional with fixed values offers those. The branch below falls back to its
            // display text, which serves as a hint about what to type.
            if (!a->possible_values.empty()) opts.push_back(join(a->possible_values, " "));
            else opts.push_back(arg_display(*a));
        }
        for (const CommandSpec* sub : visible_subs(*n.cmd)) opts.push_back(sub->name);
        // The path length equals the index of the first word after it. For `app mcp` it is 2, and
        // in `app mcp <TAB>` COMP_CWORD is 2 as well. At that spot, or once the word starts with
        // `-`, the full list is offered at once.
        std::string depth = std::to_string(n.words.size());
        out += "        " + fn_name(n.words) + ")\n            opts=\"" + join(opts, " ") + "\"\n";
        out += "            if [[ ${cur} == -* || ${COMP_CWORD} -eq " + depth + " ]] ; then\n";
        // Process substitution keeps the helper in the current shell. In a pipe it would run in a
        // subshell, and the COMPREPLY it fills would be lost.
        out += "                " + candidates + " < <(compgen -W \"${opts}\" -- \"${cur}\")\n                return 0\n";
        out += "            fi\n            case \"${prev}\" in\n";
        for (const ArgSpec* a : visible_args(*n.cmd, ArgKind::Option)) {
            // visible_args() also returned flags. The word after a flag is not its value, so a
            // flag gets no arm on `prev`.
            if (a->kind != ArgKind::Option) continue;
            // File names are inserted quoted and directories get their slash.
            std::string reply = !a->possible_values.empty()
                                    ? candidates + " < <(compgen -W \"" + join(a->possible_values, " ") +
                                          "\" -- \"${cur}\")"
                                : "compopt -o filenames 2>/dev/null\n                    " + candidates +
                                      (a->hint == ValueHint::Dir ? " < <(compgen -d -- \"${cur}\")"
                                                                 : " < <(compgen -f -- \"${cur}\")");
            std::vector<std::string> names;
            if (!a->long_name.empty()) names.push_back("--" + a->long_name);
            if (a->short_name) names.push_back(std::string("-") + a->short_name);
            out += "                " + join(names, "|") + ")\n                    " + reply +
                   "\n                    return 0\n                    ;;\n";
        }
        out += "                *)\n                    COMPREPLY=()\n                    ;;\n            esac\n";
        // Reached when `prev` was not an option with a value, because those arms return. The
        // current word is then matched against the full list again.
        out += "            " + candidates + " < <(compgen -W \"${opts}\" -- \"${cur}\")\n            return 0\n";
        out += "            ;;\n";
    }
    out += "    esac\n}\n\n";
    // Candidates one per line into COMPREPLY: no word splitting at spaces, no glob expansion of
    // names such as "[SESSION]" or of file names that hold "*".
    out += candidates + "() {\n    local line\n    COMPREPLY=()\n";
    // An empty IFS keeps leading and trailing blanks, and `-r` keeps backslashes, so each line
    // becomes exactly one candidate.
    out += "    while IFS= read -r line; do\n        COMPREPLY+=(\"${line}\")\n    done\n}\n\n";
    std::string p(program);
    // `nosort` exists from bash 4.4 on, and older versions reject it, hence the version test. `&&`
    // binds tighter than `||`, so it reads as 4.4 or later within version 4, or a higher major
    // version.
    out += "if [[ \"${BASH_VERSINFO[0]}\" -eq 4 && \"${BASH_VERSINFO[1]}\" -ge 4 || \"${BASH_VERSINFO[0]}\" -gt 4 ]]; "
           "then\n    complete -F _" + p + " -o nosort -o bashdefault -o default " + p +
           "\nelse\n    complete -F _" + p + " -o bashdefault -o default " + p + "\nfi\n";
    return out;
}

// Backslashes are doubled first. In the other order the backslash put before a quote would be
// doubled too and the quote would end the string. `it's` becomes `'it\'s'`.
std::string fish_quote(std::string_view text) {
    return "'" + text::replace_all(text::replace_all(std::string(text), "\\", "\\\\"), "'", "\\'") + "'";
}

// Helpers that find the subcommand typed after the program, skipping root options and the
// values of those that take one, so that a value equal to a subcommand name is not taken for it.
std::string fish_helpers(const CommandSpec& root, const std::string& fn) {
    // Root options are enough here, because the search stops at the first word that is neither an
    // option nor an option's value, and only root options can stand before it.
    std::vector<std::string> valued;
    for (const ArgSpec& a : root.args) {
        if (a.kind != ArgKind::Option) continue;
        if (!a.long_name.empty()) valued.push_back("--" + a.long_name);
        if (a.short_name) valued.push_back(std::string("-") + a.short_name);
    }
    std::string out = "function " + fn + "_first_subcommand\n";
    // `commandline -opc` gives the tokens before the cursor without the one being typed. The first
    // is the program itself and is removed.
    out += "    set -l words (commandline -opc)\n    set -e words[1]\n    set -l skip_next 0\n";
    out += "    for word in $words\n        if test $skip_next = 1\n            set skip_next 0\n";
    out += "            continue\n        end\n        switch $word\n";
    // Has to come before the `-*` arm, because fish runs the first arm that matches. Without such
    // options the line is dropped.
    if (!valued.empty()) out += "            case " + join(valued, " ") + "\n                set skip_next 1\n";
    // The `-*` arm is empty so that flags are passed over. It also catches `--opt=value`, which
    // fish keeps as one token, so nothing after it is skipped.
    out += "            case '-*'\n            case '*'\n                echo $word\n                return 0\n";
    out += "        end\n    end\n    return 1\nend\n\n";
    out += "function " + fn + "_needs_command\n    not " + fn + "_first_subcommand >/dev/null\nend\n\n";
    // `set` leaves the status of the command substitution in place, so when no subcommand was
    // found `and` does not run the test and the function reports failure.
    out += "function " + fn + "_using_subcommand\n    set -l first (" + fn + "_first_subcommand)\n";
    out += "    and test \"$first\" = $argv[1]\nend\n\n";
    return out;
}

// Instead of one function with a state, fish gets a flat list of `complete` lines, each with a
// condition that says for which command it applies.
std::string fish(const CommandSpec& root, std::string_view program) {
    std::vector<Node> nodes;
    // The path starts without the program name, so an empty path identifies the root in the test
    // below.
    collect(root, {}, nodes);
    std::string p(program);
    std::string fn = "__fish_" + text::replace_all(p, "-", "_");
    std::string out = fish_helpers(root, fn);
    for (const Node& n : nodes) {
        std::vector<std::string> names;
        for (const CommandSpec* sub : visible_subs(*n.cmd)) names.push_back(sub->name);
        // At the root: no subcommand yet. Below: the path is seen and no deeper subcommand is.
        std::string cond;
        if (n.words.empty()) {
            cond = fn + "_needs_command";
        } else {
            // The first word is compared by the helper, which knows about option values; deeper
            // words use fish's own test for a word seen anywhere. A command `a b` with children
            // `c` and `d` thus requires `a` first and `b` seen, and neither `c` nor `d`. The last
            // part stops the parent's candidates once a child has been typed.
            std::vector<std::string> parts = {fn + "_using_subcommand " + n.words.front()};
            for (std::size_t i = 1; i < n.words.size(); ++i) parts.push_back("__fish_seen_subcommand_from " + n.words[i]);
            if (!names.empty()) parts.push_back("not __fish_seen_subcommand_from " + join(names, " "));
            cond = join(parts, "; and ");
        }
        std::string head = "complete -c " + p + " -n \"" + cond + "\"";
        for (const ArgSpec* a : visible_args(*n.cmd, ArgKind::Option)) {
            std::string line = head;
            if (a->short_name) line += std::string(" -s ") + a->short_name;
            if (!a->long_name.empty()) line += " -l " + a->long_name;
            if (!a->help.empty()) line += " -d " + fish_quote(first_line(a->help));
            if (a->kind == ArgKind::Option) {
                // `-r` says that a value must follow, `-f` turns file names off and `-F` forces
                // them on. The fixed values come first, so they win over a hint or a path type.
                if (!a->possible_values.empty()) line += " -r -f -a \"" + join(a->possible_values, " ") + "\"";
                else if (a->hint == ValueHint::Dir) line += " -r -f -a \"(__fish_complete_directories)\"";
                else if (a->hint == ValueHint::File || a->type == ValueType::Path) line += " -r -F";
                else line += " -r";
            }
            out += line + "\n";
        }
        // Only positionals with fixed values get a line; there is nothing specific to offer for
        // the others.
        for (const ArgSpec* a : visible_args(*n.cmd, ArgKind::Positional))
            if (!a->possible_values.empty()) out += head + " -f -a \"" + join(a->possible_values, " ") + "\"\n";
        for (const CommandSpec* sub : visible_subs(*n.cmd))
            out += head + " -f -a \"" + sub->name + "\" -d " + fish_quote(first_line(sub->about)) + "\n";
    }
    return out;
}

std::string zsh_desc(std::string_view text) {
    std::string d = first_line(text);
    // The backslash must be the first pair, or the ones added for the later pairs would be escaped
    // again. Brackets enclose a description and colons separate fields in zsh specs, so `a:b [c]`
    // has to become `a\:b \[c\]`.
    for (auto [from, to] : {std::pair{"\\", "\\\\"}, {"[", "\\["}, {"]", "\\]"}, {":", "\\:"}})
        d = text::replace_all(d, from, to);
    return d;
}

// A single-quoted zsh string cannot hold an escaped quote, so the string is closed, a quote is
// added and the string reopened: `it's` becomes `'it'\''s'`.
std::string zsh_quote(std::string_view text) { return "'" + text::replace_all(std::string(text), "'", "'\\''") + "'"; }

// Goes from the most specific to the most general: fixed values, directories only, files, and then
// zsh's default completion.
std::string zsh_action(const ArgSpec& a) {
    if (!a.possible_values.empty()) return "(" + join(a.possible_values, " ") + ")";
    if (a.hint == ValueHint::Dir) return "_files -/";
    if (a.hint == ValueHint::File || a.type == ValueType::Path) return "_files";
    return "_default";
}

// Writes one function per command. Each completes its own options and positionals, then passes the
// remaining words to the function of the chosen subcommand, so only the root function is
// registered with zsh.
std::string zsh(const CommandSpec& root, std::string_view program) {
    std::vector<Node> nodes;
    collect(root, {std::string(program)}, nodes);
    std::string p(program);
    auto fn = [](const std::vector<std::string>& words) { return "_" + text::replace_all(join(words, "__"), "-", "_"); };
    std::string out = "#compdef " + p + "\n\nautoload -U is-at-least\n\n";
    for (const Node& n : nodes) {
        const std::string name = fn(n.words);
        auto subs = visible_subs(*n.cmd);
        out += name + "() {\n";
        // Set once in the root function. Zsh variables are visible in the functions called from
        // there, so the nested commands use the same options.
        if (n.words.size() == 1) {
            out += "    typeset -A opt_args\n    typeset -a _arguments_options\n\n";
            out += "    if is-at-least 5.2; then\n        _arguments_options=(-s -S -C)\n    else\n"
                   "        _arguments_options=(-s -C)\n    fi\n\n";
        }
        // `curcontext` is made local because `_arguments -C` changes it. `ret` starts as failure
        // and turns to 0 once some step has added matches.
        out += "    local ret=1 context curcontext=\"$curcontext\" state line\n";
        // Every spec that follows ends in a line continuation, so all of them form a single
        // command. The `&& ret=0` line closes it, even when a command has no specs at all.
        out += "    _arguments \"${_arguments_options[@]}\" \\\n";
        for (const ArgSpec* a : visible_args(*n.cmd, ArgKind::Option)) {
            std::string desc = "[" + zsh_desc(a->help) + "]";
            // Only an option with a value gets this part: a label and the action that completes
            // the value. With a flag it stays empty, so zsh expects no argument.
            std::string value = a->kind == ArgKind::Option ? ":" + a->value_name + ":" + zsh_action(*a) : "";
            // With `+` after a short name zsh accepts the value in the same word or in the next
            // one, so both `-Cdir` and `-C dir` work.
            std::string glue = a->kind == ArgKind::Option ? "+" : "";
            // A leading "*" lets zsh offer a repeatable option again.
            std::string again = a->repeatable ? "*" : "";
            if (a->short_name)
                out += zsh_quote(again + "-" + a->short_name + glue + desc + value) + " \\\n";
            if (!a->long_name.empty()) {
                // The `=` does the same for a long name: `--dir=x` and `--dir x` are both
                // accepted.
                std::string sep = a->kind == ArgKind::Option ? "=" : "";
                out += zsh_quote(again + "--" + a->long_name + sep + desc + value) + " \\\n";
            }
        }
        for (const ArgSpec* a : visible_args(*n.cmd, ArgKind::Positional)) {
            // Together with the colon added on the next line this gives `:id` for a required
            // positional, `::id` for an optional one and `*::id` for one with several values.
            // Several values take precedence, whether the argument is required or not.
            std::string lead = a->multiple_values ? "*:" : (a->required ? "" : ":");
            out += zsh_quote(lead + ":" + a->id + " -- " + zsh_desc(a->help) + ":" + zsh_action(*a)) + " \\\n";
        }
        // The first spec completes the subcommand name through the `_commands` function below. The
        // second sends all later words to a state named after this command, which the `case
        // $state` block handles.
        if (!subs.empty()) out += "\":: :" + name + "_commands\" \\\n\"*::: :->" + n.words.back() + "\" \\\n";
        out += "&& ret=0\n";
        if (!subs.empty()) {
            out += "    case $state in\n    (" + n.words.back() + ")\n";
            // The `*:::` form cuts `words` down to what follows the subcommand. The name is put
            // back in front and CURRENT moved by one, so the nested function sees it where a
            // command name normally stands.
            out += "        words=($line[1] \"${words[@]}\")\n        (( CURRENT += 1 ))\n";
            // Puts the subcommand into the completion context, so that user styles can address it.
            out += "        curcontext=\"${curcontext%:*:*}:" + join(n.words, "-") + "-command-$line[1]:\"\n";
            out += "        case $line[1] in\n";
            for (const CommandSpec* s : subs) {
                std::vector<std::string> words = n.words;
                words.push_back(s->name);
                out += "            (" + s->name + ") " + fn(words) + " && ret=0 ;;\n";
            }
            out += "        esac\n    ;;\n    esac\n";
        }
        out += "    return ret\n}\n\n";
        if (!subs.empty()) {
            // Defines the function only if none of that name exists yet, which lets a user supply
            // their own list.
            out += "(( $+functions[" + name + "_commands] )) ||\n" + name + "_commands() {\n";
            out += "    local commands; commands=(\n";
            // `_describe` splits an entry at the first plain colon into name and description;
            // colons inside the description were escaped by zsh_desc().
            for (const CommandSpec* s : subs) out += zsh_quote(s->name + ":" + zsh_desc(s->about)) + " \\\n";
            out += "    )\n    _describe -t commands '" + join(n.words, " ") + " commands' commands \"$@\"\n}\n\n";
        }
    }
    // The file works in two ways. Autoloaded by zsh, it runs as the body of the completion
    // function and calls that function at once; sourced directly, it registers the function with
    // compdef.
    out += "if [ \"$funcstack[1]\" = \"_" + p + "\" ]; then\n    _" + p + " \"$@\"\nelse\n    compdef _" + p + " " +
           p + "\nfi\n";
    return out;
}

// The script rebuilds the command path from the typed words and uses it as the key of one large
// `switch`.
std::string powershell(const CommandSpec& root, std::string_view program) {
    std::vector<Node> nodes;
    collect(root, {std::string(program)}, nodes);
    // The loop joins plain words with `;`, so `app mcp` gives the key `app;mcp`. It stops at an
    // option, at anything that is not a bare word, and at the word being completed, which is
    // unfinished and would spoil the key.
    std::string out =
        "using namespace System.Management.Automation\nusing namespace System.Management.Automation.Language\n\n"
        "Register-ArgumentCompleter -Native -CommandName " + doubled_quote(program) +
        " -ScriptBlock {\n    param($wordToComplete, $commandAst, $cursorPosition)\n\n"
        "    $commandElements = $commandAst.CommandElements\n    $command = @(\n        " + doubled_quote(program) +
        "\n        for ($i = 1; $i -lt $commandElements.Count; $i++) {\n"
        "            $element = $commandElements[$i]\n"
        "            if ($element -isnot [StringConstantExpressionAst] -or\n"
        "                $element.StringConstantType -ne [StringConstantType]::BareWord -or\n"
        "                $element.Value.StartsWith('-') -or\n"
        "                $element.Value -eq $wordToComplete) {\n                break\n            }\n"
        "            $element.Value\n        }) -join ';'\n\n    $completions = @(switch ($command) {\n";
    // An empty tip is replaced by the text itself, because the CompletionResult constructor throws
    // on an empty tooltip.
    auto result = [](std::string_view text, std::string_view list, std::string_view type, std::string_view tip) {
        std::string t = tip.empty() ? std::string(text) : std::string(tip);
        return "            [CompletionResult]::new(" + doubled_quote(text) + ", " + doubled_quote(list) +
               ", [CompletionResultType]::" + std::string(type) + ", " + doubled_quote(t) + ")\n";
    };
    // The key is built with the same `;` as in the script's own loop, so both have to change
    // together.
    for (const Node& n : nodes) {
        out += "        " + doubled_quote(join(n.words, ";")) + " {\n";
        for (const ArgSpec* a : visible_args(*n.cmd, ArgKind::Option)) {
            std::string tip = first_line(a->help);
            if (a->short_name) {
                std::string s = std::string("-") + a->short_name;
                // The inserted text keeps the dash, while the entry shown in the list does without
                // it: `-C` is listed as `C`.
                out += result(s, std::string(1, a->short_name), "ParameterName", tip);
            }
            if (!a->long_name.empty()) out += result("--" + a->long_name, a->long_name, "ParameterName", tip);
        }
        for (const ArgSpec* a : visible_args(*n.cmd, ArgKind::Positional))
            for (const std::string& v : a->possible_values) out += result(v, v, "ParameterValue", v);
        for (const CommandSpec* s : visible_subs(*n.cmd))
            out += result(s->name, s->name, "ParameterValue", first_line(s->about));
        out += "            break\n        }\n";
    }
    // The arms return all candidates of a command, and the typed prefix is applied only here, once
    // for all of them.
    out += "    })\n\n    $completions.Where{ $_.CompletionText -like \"$wordToComplete*\" } |\n"
           "        Sort-Object -Property ListItemText\n}\n";
    return out;
}

// Builds a map from command path to a closure that prints candidates, then looks up the path of
// the typed words in it.
std::string elvish(const CommandSpec& root, std::string_view program) {
    std::vector<Node> nodes;
    collect(root, {std::string(program)}, nodes);
    // `cand` shows the text padded to 14 columns and then the description. wcswidth counts display
    // columns, so wide characters line up as well.
    std::string out = "\nuse builtin;\nuse str;\n\nset edit:completion:arg-completer[" + std::string(program) +
                      "] = {|@words|\n    fn spaces {|n|\n        builtin:repeat $n ' ' | str:join ''\n    }\n"
                      "    fn cand {|text desc|\n"
                      "        edit:complex-candidate $text &display=$text' '(spaces (- 14 (wcswidth $text)))$desc\n"
                      "    }\n    var completions = [\n";
    for (const Node& n : nodes) {
        out += "        &" + doubled_quote(join(n.words, ";")) + "= {\n";
        for (const ArgSpec* a : visible_args(*n.cmd, ArgKind::Option)) {
            // `cand` takes exactly two arguments. An option without help therefore still needs its
            // quoted empty string.
            std::string tip = doubled_quote(first_line(a->help));
            if (a->short_name) out += std::string("            cand -") + a->short_name + " " + tip + "\n";
            if (!a->long_name.empty()) out += "            cand --" + a->long_name + " " + tip + "\n";
        }
        for (const ArgSpec* a : visible_args(*n.cmd, ArgKind::Positional))
            for (const std::string& v : a->possible_values) out += "            cand " + v + " " + doubled_quote(v) + "\n";
        for (const CommandSpec* s : visible_subs(*n.cmd))
            out += "            cand " + s->name + " " + doubled_quote(first_line(s->about)) + "\n";
        out += "        }\n";
    }
    // Only words that name a subcommand lead deeper: a positional value stays at its command
    // (an unknown key would be an exception in the middle of completing).
    out += "    ]\n    var command = " + doubled_quote(program) +
           "\n    for word $words[1..-1] {\n        if (str:has-prefix $word '-') {\n            break\n"
           "        }\n        if (has-key $completions $command';'$word) {\n"
           "            set command = $command';'$word\n        }\n    }\n    $completions[$command]\n}\n";
    return out;
}

}  // namespace

// Shell names must match exactly and in lower case. Any other name gives nullopt rather than an
// error, so the caller decides how to report it.
std::optional<std::string> completion_script(const CommandSpec& root, std::string_view shell,
                                             std::string_view program) {
    if (shell == "bash") return bash(root, program);
    if (shell == "elvish") return elvish(root, program);
    if (shell == "fish") return fish(root, program);
    if (shell == "powershell") return powershell(root, program);
    if (shell == "zsh") return zsh(root, program);
    return std::nullopt;
}

}  // namespace quorvel::cli
