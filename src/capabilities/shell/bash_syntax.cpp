// Read-only and exit-status-masking checks over the Bash syntax tree; anything not understood
// answers false.
#include "capabilities/shell/bash_syntax.hpp"

#include <algorithm>
#include <array>

namespace quorvel::capabilities::shell::bash_syntax {

namespace detail {

// Walks a parsed Bash tree to decide whether a command only reads, and whether a failed build in
// it could still end with a successful status. The text entry points parse and hand over to the
// tree forms. The read-only check is an allow-list: one named node of an unlisted kind, one
// unlisted program or one writing redirect settles it as false. The masking check recurses through
// pipelines and sequences, carrying the pipefail state along, and recognises builds by reducing
// nodes to simple command records.
constexpr std::array<std::string_view, 14> kReadOnlyKinds = {
    "program", "list", "pipeline", "command", "command_name", "word", "raw_string", "string",
    "string_content", "concatenation", "number", "redirected_statement", "file_redirect", "file_descriptor"};

constexpr std::array<std::string_view, 25> kReadOnlyPrograms = {
    "grep", "rg", "cat", "head", "tail", "ls", "find", "wc", "echo", "pwd", "which", "stat", "cut",
    "tr", "nl", "rev", "basename", "dirname", "file", "printf", "true", "false", "seq", "column", "cd"};

// Matched as substrings, so "-exec" also covers `-execdir`, "-ok" covers `-okdir`, and "-fprint"
// covers `-fprint0` and `-fprintf`.
constexpr std::array<std::string_view, 5> kForbiddenFindOptions = {"-delete", "-exec", "-ok", "-fprint", "-fls"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (std::string_view n : needles)
        if (text.find(n) != std::string_view::npos) return true;
    return false;
}

// One pair of matching outer quotes removed.
std::string_view strip_outer_quotes(std::string_view word) {
    // The length test keeps a lone quote from matching itself as both ends, which would make
    // `size() - 2` wrap.
    if (word.size() >= 2 && (word.front() == '"' || word.front() == '\'') && word.back() == word.front())
        return word.substr(1, word.size() - 2);
    return word;
}

std::string without_quoting(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '"' && c != '\'' && c != '\\') out.push_back(c);
    return out;
}

bool command_is_read_only(TSNode command, std::string_view source) {
    std::optional<TSNode> name;
    for (TSNode child : all_children(command)) {
        if (node_is(child, "command_name")) {
            name = child;
            break;
        }
    }
    if (!name) return false;
    const std::string_view program = node_text(*name, source);
    // The name is compared as written, so `ls` is found while `/bin/ls` or `"ls"` is not and
    // answers false.
    if (!listed(kReadOnlyPrograms, program)) return false;
    const std::string_view whole = node_text(command, source);
    // The grammar reads a line that starts with a backslash as more words of the line before
    // (`ls` newline `\rm -rf x` is one `ls` command to it, two commands to bash).
    if (whole.find_first_of("\n\r") != std::string_view::npos) return false;
    // Bash joins quoted and escaped pieces into one word (`-del"ete"`, `-de\lete`), so options are
    // looked for in the text without its quote and backslash characters.
    const std::string bare = without_quoting(whole);
    // The search covers the whole command text, not single options, so `find . -name a-okay` is
    // refused too because it contains "-ok". The error is towards false, which only costs the
    // read-only answer.
    if (program == "find") {
        for (std::string_view option : kForbiddenFindOptions)
            if (bare.find(option) != std::string::npos) return false;
    }
    // ripgrep's preprocessor option runs an arbitrary program on every file it searches.
    if (program == "rg" && bare.find("--pre") != std::string::npos) return false;
    return true;
}

bool simple_command_named(TSNode node, std::string_view source, std::initializer_list<std::string_view> names) {
    auto record = simple_command(node, source);
    if (!record) return false;
    for (std::string_view n : names)
        if (record->program == n) return true;
    return false;
}

// After "python" only digits and dots may follow: `python`, `python3` and `python3.11` pass,
// `pythonw` does not.
bool is_python(std::string_view program) {
    if (program.substr(0, 6) != "python") return false;
    return std::all_of(program.begin() + 6, program.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Skips a few leading interpreter flags, then expects `-m module` or a setup.py script. For
// `python -u -m pip install x` the index stops at 1, the module is "pip" and args[3] is "install",
// so the answer is true. The views in `args` point into `raw_args`, which must outlive them.
bool python_runs_build(const std::vector<std::string>& raw_args) {
    std::vector<std::string_view> args;
    for (const std::string& a : raw_args) args.push_back(strip_outer_quotes(a));
    std::size_t i = 0;
    while (i < args.size() && (args[i] == "-u" || args[i] == "-B" || args[i] == "-I" || args[i] == "-O")) ++i;
    if (i >= args.size()) return false;
    if (args[i] == "-m") {
        if (i + 1 >= args.size()) return false;
        const std::string_view module = args[i + 1];
        if (module == "pytest" || module == "build" || module == "unittest") return true;
        if (module == "pip")
            return i + 2 < args.size() && (args[i + 2] == "install" || args[i + 2] == "wheel");
        return false;
    }
    // The directory part is dropped first, so `python ./setup.py build` counts like `python
    // setup.py build`.
    if (program_name(args[i]) != "setup.py") return false;
    for (std::size_t j = i + 1; j < args.size(); ++j) {
        const std::string_view a = args[j];
        if (a == "build" || a == "build_ext" || a == "install" || a == "develop" || a == "bdist_wheel" ||
            a == "sdist")
            return true;
    }
    return false;
}

bool record_runs_build(const SimpleCommandRecord& record) {
    const std::string_view p = record.program;
    // Without arguments this is an empty view, which matches none of the word lists below: a bare
    // `npm` is no build, while a bare `make` is.
    const std::string_view first = record.args.empty() ? std::string_view{} : strip_outer_quotes(record.args[0]);
    auto first_in = [&](std::initializer_list<std::string_view> words) {
        return std::find(words.begin(), words.end(), first) != words.end();
    };
    if (p == "cargo") return first_in({"build", "test", "check", "clippy", "bench", "install"});
    if (p == "npm" || p == "pnpm" || p == "yarn" || p == "bun")
        return first_in({"install", "i", "ci", "add", "test", "build", "run"});
    if (p == "pip" || p == "pip3") return first_in({"install", "wheel"});
    if (p == "go") return first_in({"build", "test", "install"});
    if (p == "dotnet") return first_in({"build", "test", "restore", "publish"});
    if (p == "cmake") return first == "--build";
    static constexpr std::array<std::string_view, 12> kBuildTools = {
        "make", "gmake", "ninja", "mvn", "mvnw", "gradle", "gradlew", "pytest", "tox", "nox", "rustc", "tsc"};
    // These tools build without needing a subcommand, so they count unless their first argument
    // merely asks for help or the version.
    if (listed(kBuildTools, p)) return !first_in({"--help", "--version", "-h"});
    if (is_python(p)) return python_runs_build(record.args);
    return false;
}

// A sequence ends with the status of its last command, so a closing echo or printf replaces that
// of a build before it. `make; echo done` and `make || echo failed` both count; `make && echo
// done` does not, since echo is skipped when make fails. After that test each child is examined
// for masking of its own.
bool sequence_masks(TSNode node, std::string_view source, bool pipefail, int depth,
                    const std::vector<TSNode>& kids) {
    if (kids.size() >= 2 && simple_command_named(kids.back(), source, {"echo", "printf"})) {
        // Operators are not among the named children, so the joining token is found by position:
        // it must lie between the end of the second-to-last child and the start of the last.
        const uint32_t gap_start = ts_node_end_byte(kids[kids.size() - 2]);
        const uint32_t gap_end = ts_node_start_byte(kids.back());
        bool chained = false;
        for (TSNode token : all_children(node)) {
            if (ts_node_start_byte(token) >= gap_start && ts_node_end_byte(token) <= gap_end &&
                node_is(token, "&&")) {
                chained = true;
                break;
            }
        }
        if (!chained) {
            for (std::size_t i = 0; i + 1 < kids.size(); ++i)
                if (runs_build_command(kids[i], source)) return true;
        }
    }
    // A local copy, so a `set` inside a subshell does not alter the state for commands after that
    // subshell.
    bool p = pipefail;
    for (TSNode child : kids) {
        // Children are taken in source order because `set -o pipefail` affects what follows it: in
        // `set -o pipefail; make | tail` the flag is already true when the pipeline is reached.
        // Just the two-argument form with `-o` or `+o` moves it.
        if (auto record = simple_command(child, source); record && record->program == "set" && record->args.size() == 2 &&
                                                        strip_outer_quotes(record->args[1]) == "pipefail") {
            const std::string_view flag = strip_outer_quotes(record->args[0]);
            if (flag == "-o") p = true;
            if (flag == "+o") p = false;
        }
        if (masks_exit_status(child, source, p, depth + 1)) return true;
    }
    return false;
}

}  // namespace detail

bool is_read_only_command(std::string_view command) {
    const auto first = command.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return false;
    auto tree = parse_bash(command);
    return tree && is_read_only_command(*tree);
}

bool is_read_only_command(const SyntaxTree& tree) {
    if (tree.source().find_first_not_of(" \t\r\n\v\f") == std::string::npos) return false;
    // An error tree has parts the grammar could not read, so the nodes that were recognised prove
    // nothing about the whole line.
    if (tree.has_error()) return false;
    const std::string_view source = tree.source();
    // An explicit stack keeps deeply nested input from exhausting the call stack.
    std::vector<TSNode> stack{tree.root()};
    while (!stack.empty()) {
        TSNode node = stack.back();
        stack.pop_back();
        // Anonymous tokens such as `|` and `&&` are let through here; a named kind that is not
        // listed ends the walk, so newly introduced syntax is refused by default.
        if (ts_node_is_named(node) && !detail::listed(detail::kReadOnlyKinds, node_kind(node))) return false;
        if (node_is(node, "command") && !detail::command_is_read_only(node, source)) return false;
        if (node_is(node, "file_redirect") && !redirect_is_harmless(node, source)) return false;
        const uint32_t count = ts_node_child_count(node);
        for (uint32_t i = count; i > 0; --i) stack.push_back(ts_node_child(node, i - 1));
    }
    return true;
}

// Input-only redirects pass at once. For the others a file target must be literally /dev/null, so
// `2>/dev/null` is harmless and `> out.txt` is not; a quoted "/dev/null" fails because the text is
// compared with its quotes.
bool redirect_is_harmless(TSNode redirect, std::string_view source) {
    const std::string_view text = node_text(redirect, source);
    if (text.find('<') != std::string_view::npos && text.find('>') == std::string_view::npos &&
        text.find('&') == std::string_view::npos)
        return true;
    const bool dup = detail::contains_any(text, {">&", "<&"});
    for (TSNode child : all_children(redirect)) {
        const std::string_view kind = node_kind(child);
        if (kind == "word" || kind == "raw_string" || kind == "string" || kind == "concatenation") {
            if (node_text(child, source) != "/dev/null") return false;
        } else if (kind == "number") {
            // A number is a target descriptor only in a duplication: the 1 in `2>&1` is accepted
            // because the text contains ">&".
            if (!dup) return false;
        }
    }
    return true;
}

// Returns true as soon as one masking construct is found. Hitting the depth limit answers false,
// and function bodies are skipped because defining a function does not run it.
bool masks_exit_status(TSNode node, std::string_view source, bool pipefail, int depth) {
    if (depth > kMaxMaskingDepth) return false;
    if (node_is(node, "function_definition")) return false;
    const std::vector<TSNode> kids = named_children(node);
    const std::string_view kind = node_kind(node);
    // Without pipefail a pipeline reports its last stage, so `cargo test | tail -5` ends with
    // tail's 0 even when the tests fail.
    if (kind == "pipeline" && !pipefail) {
        bool build_before = false;
        for (TSNode stage : kids) {
            // Tested before the stage itself is marked as a build, so the build has to stand in an
            // earlier stage than the filter.
            if (build_before && detail::simple_command_named(stage, source, {"head", "tail", "tee"})) return true;
            if (runs_build_command(stage, source)) build_before = true;
        }
    }
    // These kinds hold commands run one after another, so they need the last-command test and
    // pipefail tracking; other kinds just pass the current state down.
    if (kind == "program" || kind == "list" || kind == "subshell" || kind == "compound_statement")
        return detail::sequence_masks(node, source, pipefail, depth, kids);
    for (TSNode child : kids)
        if (masks_exit_status(child, source, pipefail, depth + 1)) return true;
    return false;
}

bool command_masks_exit_status(std::string_view command) {
    if (command.size() > kMaxMaskingCommandBytes) return false;
    auto tree = parse_bash(command);
    return tree && command_masks_exit_status(*tree);
}

bool command_masks_exit_status(const SyntaxTree& tree) {
    if (tree.source().size() > kMaxMaskingCommandBytes || tree.has_error()) return false;
    return masks_exit_status(tree.root(), tree.source(), /*pipefail=*/false, /*depth=*/0);
}

// Reduces a node to a program and its arguments, or none when it is not one plain command. A
// redirect wrapper is peeled off first, so `make > log 2>&1` gives the program "make". Arguments
// keep their quotes, and callers strip them before comparing.
std::optional<SimpleCommandRecord> simple_command(TSNode node, std::string_view source) {
    if (node_is(node, "redirected_statement")) {
        auto body = field_child(node, "body");
        if (!body) return std::nullopt;
        node = *body;
    }
    if (!node_is(node, "command")) return std::nullopt;
    auto name = field_child(node, "name");
    if (!name) return std::nullopt;
    auto word = static_word(node_text(*name, source));
    if (!word) return std::nullopt;
    SimpleCommandRecord record{program_name(*word), {}};
    for (TSNode arg : field_children(node, "argument")) record.args.emplace_back(node_text(arg, source));
    return record;
}

// Looks for a build anywhere below the node, so `(cd src && make)` counts. The walk gives up with
// false once it would visit more than kMaxBuildWalkNodes nodes, which bounds the cost per call.
bool runs_build_command(TSNode node, std::string_view source) {
    std::vector<TSNode> stack{node};
    std::size_t visited = 0;
    while (!stack.empty()) {
        if (++visited > kMaxBuildWalkNodes) return false;
        TSNode current = stack.back();
        stack.pop_back();
        if (node_is(current, "function_definition")) continue;
        if (auto record = simple_command(current, source); record && detail::record_runs_build(*record)) return true;
        const uint32_t count = ts_node_named_child_count(current);
        for (uint32_t i = count; i > 0; --i) stack.push_back(ts_node_named_child(current, i - 1));
    }
    return false;
}

std::optional<std::string> static_word(std::string_view word) {
    const std::string_view inner = detail::strip_outer_quotes(word);
    // A word with `$`, a backtick or a backslash has no name that can be read off the text, so
    // `$CC` gives none. The test ignores the quote style, so '$x' gives none as well.
    if (inner.find_first_of("$`\\") != std::string_view::npos) return std::nullopt;
    return std::string(inner);
}

// `/usr/bin/make` becomes "make" and `C:/tools/cargo.exe` becomes "cargo". Only forward slashes
// split the path, and the suffix match is case-sensitive.
std::string program_name(std::string_view word) {
    const auto slash = word.rfind('/');
    std::string_view base = slash == std::string_view::npos ? word : word.substr(slash + 1);
    if (base.size() >= 4 && base.substr(base.size() - 4) == ".exe") base.remove_suffix(4);
    return std::string(base);
}

}  // namespace quorvel::capabilities::shell::bash_syntax
