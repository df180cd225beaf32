// Deny texts of Bash and PowerShell command lines.
#include "capabilities/shell/deny_texts.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/text.hpp"
#include "capabilities/shell/bash_syntax.hpp"
#include "capabilities/shell/shell_commands.hpp"

namespace quorvel::capabilities::shell::permission_rules {

namespace detail {

// Programs and builtins that run later words (after their own options) or a text as a command.
constexpr std::array<std::string_view, 29> kCommandPrefixes = {
    "command", "exec",  "nohup", "time",  "env",  "sudo",  "doas",  "nice",   "xargs",   "timeout",
    "setsid",  "stdbuf", "coproc", "chroot", "eval", "bash", "sh",   "trap",   "find",    "builtin",
    "busybox", "dash",  "zsh",   "ksh",   "su",   "flock", "ionice", "watch", "parallel"};

// Of those, the ones that read a word as a whole script (`bash -c 'ls; rm x'`).
constexpr std::array<std::string_view, 8> kScriptRunners = {"eval", "bash", "sh", "dash", "zsh", "ksh", "su", "trap"};

// Shells that read their script from standard input when given no file or -c text.
constexpr std::array<std::string_view, 5> kShells = {"bash", "sh", "dash", "zsh", "ksh"};

// Prefixes that add arguments of their own after the command they run (`xargs rm`).
constexpr std::array<std::string_view, 2> kArgumentAppenders = {"xargs", "parallel"};

// Scripts inside scripts (`sudo bash -c "eval 'rm x'"`) are read this deep, no deeper.
constexpr int kMaxScriptDepth = 8;

template <std::size_t N>
bool deny_listed(const std::array<std::string_view, N>& list, const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return std::find(list.begin(), list.end(), n) != list.end(); });
}

// The texts so far, each once, and how many bytes they may still take.
struct DenyTextSink {
    std::vector<std::string> texts;
    std::unordered_set<std::string> seen;
    std::size_t budget = 0;

    // False once the texts outgrow the budget.
    bool add(const std::string& text) {
        std::string normalized = normalize_command(text);
        if (normalized.size() > budget) return false;
        if (!seen.insert(normalized).second) return true;
        budget -= normalized.size();
        texts.push_back(std::move(normalized));
        return true;
    }
};

std::string joined_words(std::string_view first, const std::vector<std::string>& rest, std::size_t from) {
    std::string out(first);
    for (std::size_t i = from; i < rest.size(); ++i) {
        out.push_back(' ');
        out += rest[i];
    }
    return out;
}

std::vector<std::string> name_variants(std::string_view name) {
    std::vector<std::string> out{std::string(name)};
    if (auto plain = unquoted_word(name)) {
        if (*plain != name) out.push_back(*plain);
        const std::string base = bash_syntax::program_name(*plain);
        if (!base.empty() && base != *plain) out.push_back(base);
    }
    return out;
}

bool add_command_texts(DenyTextSink& out, std::string_view name, const std::vector<std::string>& args, int depth);

// The line with every backslash and line feed pair removed, as bash reads it.
std::string joined_lines(std::string_view source) {
    std::string out;
    out.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\\' && i + 1 < source.size()) {
            if (source[i + 1] != '\n') out.append(source.substr(i, 2));
            ++i;
        } else {
            out.push_back(source[i]);
        }
    }
    return out;
}

// The simple commands of a script given as one word (`eval 'ls; rm x'`).
bool add_script_texts(DenyTextSink& out, std::string_view script, int depth) {
    if (depth > kMaxScriptDepth) return false;
    auto tree = bash_syntax::parse_bash(script);
    if (!tree) return false;
    auto commands = parse_shell_commands(*tree, ArgumentWords::All);
    if (!commands) return false;
    for (const SimpleCommand& command : *commands)
        if (!unquoted_word(command.name) || !add_command_texts(out, command.name, command.args, depth + 1))
            return false;
    return true;
}

bool add_command_texts(DenyTextSink& out, std::string_view name, const std::vector<std::string>& args, int depth) {
    std::vector<std::string> names = name_variants(name);
    std::vector<std::string> plain_args;
    plain_args.reserve(args.size());
    for (const std::string& a : args) plain_args.push_back(unquoted_word(a).value_or(a));
    for (const std::string& n : names) {
        if (!out.add(joined_words(n, args, 0))) return false;
        if (plain_args != args && !out.add(joined_words(n, plain_args, 0))) return false;
    }
    // An alias defined here renames a command on a later line.
    if (std::find(names.begin(), names.end(), "alias") != names.end() &&
        std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.find('=') != std::string::npos; }))
        return false;
    // A shell with nothing but options reads its commands from standard input (`echo rm x | bash`).
    if (deny_listed(kShells, names) &&
        std::all_of(plain_args.begin(), plain_args.end(), [](const std::string& a) { return a.starts_with('-'); }))
        return false;
    if (!deny_listed(kCommandPrefixes, names)) return true;
    const bool runs_scripts = deny_listed(kScriptRunners, names);
    const bool appends = deny_listed(kArgumentAppenders, names);
    // Which word the prefix runs depends on its options; every later word is tried as the command.
    for (std::size_t i = 0; i < args.size(); ++i) {
        for (const std::string& n : name_variants(args[i])) {
            if (!out.add(joined_words(n, args, i + 1))) return false;
            if (appends && !out.add(joined_words(n, args, i + 1) + " ARGUMENTS")) return false;
        }
        const std::optional<std::string> word = unquoted_word(args[i]);
        if (!word || word->find_first_of(";&|\n`$(<>") == std::string::npos) continue;
        if (!add_script_texts(out, *word, depth) && runs_scripts) return false;
    }
    return true;
}

}  // namespace detail

std::optional<std::string> unquoted_word(std::string_view word) {
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (c == '\\') {
            // A backslash before a line feed joins the lines: both go.
            if (i + 1 < word.size() && word[++i] != '\n') out.push_back(word[i]);
        } else if (c == '\'') {
            const std::size_t end = word.find('\'', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            out.append(word.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (; j < word.size() && word[j] != '"'; ++j) {
                if (word[j] == '$' || word[j] == '`') return std::nullopt;
                // Inside double quotes a backslash escapes only these.
                const bool escape = word[j] == '\\' && j + 1 < word.size() &&
                                    std::string_view("\"\\$`\n").find(word[j + 1]) != std::string_view::npos;
                if (escape) ++j;
                if (!(escape && word[j] == '\n')) out.push_back(word[j]);
            }
            if (j >= word.size()) return std::nullopt;
            i = j;
        } else if (std::string_view("$`*?[{").find(c) != std::string_view::npos) {
            return std::nullopt;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::vector<std::string>> shell_deny_texts(const bash_syntax::SyntaxTree& tree) {
    if (quorvel::text::is_blank(tree.source())) return std::nullopt;
    auto commands = parse_shell_commands(tree, ArgumentWords::All);
    if (!commands) return std::nullopt;
    // A prefix before thousands of words would make a text of each suffix; such a line is not read.
    detail::DenyTextSink out{{}, {}, 64 * tree.source().size() + 65536};
    for (const SimpleCommand& command : *commands) {
        // A name bash computes at run time (`$RM`, `$(echo rm)`, `r*`) could be any program.
        if (!unquoted_word(command.name)) return std::nullopt;
        if (!detail::add_command_texts(out, command.name, command.args, 0)) return std::nullopt;
    }
    // The grammar splits a word at a backslash and line feed (`r\<LF>m`); bash joins it first.
    if (tree.source().find("\\\n") != std::string_view::npos &&
        !detail::add_script_texts(out, detail::joined_lines(tree.source()), 0))
        return std::nullopt;
    return std::move(out.texts);
}

std::vector<std::string> powershell_statements(std::string_view command) {
    std::vector<std::string> out;
    auto flush = [&](std::size_t from, std::size_t to) {
        const std::string_view piece = quorvel::text::trim(command.substr(from, to - from));
        if (!piece.empty()) out.emplace_back(piece);
    };
    char quote = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (quote) {
            if (quote == '"' && c == '`') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == ';' || c == '|' || c == '\n') {
            flush(start, i);
            start = i + 1;
        } else if (c == '&' && i + 1 < command.size() && command[i + 1] == '&') {
            flush(start, i);
            start = i + 2;
            ++i;
        }
    }
    flush(start, command.size());
    return out;
}

}  // namespace quorvel::capabilities::shell::permission_rules
