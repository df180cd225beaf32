// Comment removal, canonical text and the lenient simple-command reader for rule matching.
#include "capabilities/shell/shell_commands.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/shell/bash_syntax.hpp"

namespace quorvel::capabilities::shell::permission_rules {

namespace detail {

// Reads a Bash line for rule matching, partly as plain text and partly through a syntax tree.
// Comment stripping feeds normalize_command, which gives one canonical string.
// parse_shell_commands walks the tree and returns names and arguments, or nothing at all when some
// part cannot be read reliably. cd_untrackable answers separately whether directory changes can be
// followed, and says true when in doubt. The text overloads parse and then call the tree
// overloads, so a caller that already has a tree can reuse it.
bool is_arg_kind(std::string_view kind) {
    return kind == "word" || kind == "raw_string" || kind == "string" || kind == "concatenation" || kind == "number";
}

// Every other argument node except assignments and redirections.
bool is_expansion_arg_kind(std::string_view kind) {
    // This is a deny list, so a node kind not named here is kept as an argument rather than lost.
    return kind != "command_name" && kind != "variable_assignment" && kind != "comment" && !kind.ends_with("_redirect");
}

// A `for` list is listable when every value is a literal word without glob characters.
bool for_words_listable(TSNode loop, std::string_view source) {
    const std::vector<TSNode> values = bash_syntax::field_children(loop, "value");
    // `for d; do` has no values and loops over the positional parameters, which the text does not
    // show, so an empty list is not listable. `for d in a b` is listable, `for d in *.c` is not.
    if (values.empty()) return false;
    for (TSNode value : values) {
        auto word = bash_syntax::static_word(bash_syntax::node_text(value, source));
        if (!word || word->find_first_of("*?[") != std::string::npos) return false;
    }
    return true;
}

// Some line feed between or inside unquoted words of one command is not escaped.
bool gap_ends_line(std::string_view source, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to && i < source.size(); ++i)
        if (source[i] == '\n' && (i == 0 || source[i - 1] != '\\')) return true;
    return false;
}

bool changes_dir_by_name(std::string_view name) {
    // eval, source and `.` are included because the text they run can itself change the directory.
    return name == "cd" || name == "pushd" || name == "popd" || name == "eval" || name == "source" || name == ".";
}

}  // namespace detail

// Quotes and backslash pairs are copied unchanged, and a `#` opens a comment only at a word start:
// `echo a#b` stays whole, while `echo a # b` loses everything from the `#`. An unclosed quote runs
// to the end of the text.
std::string strip_shell_comments(std::string_view command) {
    std::string out;
    out.reserve(command.size());
    char quote = 0;
    bool word_start = true;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (quote) {
            out.push_back(c);
            if (quote == '"' && c == '\\') {
                // The escaped character is copied together with its backslash, so `\"` does not
                // close the string.
                if (i + 1 < command.size()) out.push_back(command[++i]);
            } else if (c == quote) {
                quote = 0;
            }
            word_start = false;
        } else if (c == '"' || c == '\'') {
            out.push_back(c);
            quote = c;
            word_start = false;
        } else if (c == '#' && word_start) {
            const auto newline = command.find('\n', i);
            if (newline == std::string_view::npos) break;
            // The line feed survives the comment because it separates this command from the next.
            // The loop's own increment then steps past it.
            out.push_back('\n');
            i = newline;
            word_start = true;
        } else if (c == '\\') {
            out.push_back(c);
            if (i + 1 < command.size()) out.push_back(command[++i]);
            word_start = false;
        } else {
            out.push_back(c);
            word_start = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '&' ||
                         c == '(' || c == ';' || c == '|';
        }
    }
    return out;
}

// The result is for comparing, not for running: white space inside quotes is collapsed too, so
// `echo  "a  b"` becomes `echo "a b"`. Bytes that are not valid UTF-8 count as part of a word.
std::string normalize_command(std::string_view command) {
    const std::string stripped = strip_shell_comments(command);
    std::string_view rest = stripped;
    std::string out;
    std::size_t word_begin = 0;
    bool in_word = false;
    std::size_t pos = 0;
    auto flush = [&](std::size_t end) {
        if (!in_word) return;
        if (!out.empty()) out.push_back(' ');
        out.append(stripped, word_begin, end - word_begin);
        in_word = false;
    };
    while (pos < rest.size()) {
        const utf8::Decoded d = utf8::decode(rest.substr(pos));
        if (d.valid && quorvel::text::is_unicode_space(d.scalar)) {
            flush(pos);
        } else if (!in_word) {
            in_word = true;
            word_begin = pos;
        }
        pos += d.length;
    }
    // The last word has no white space after it to trigger a flush.
    flush(pos);
    return out;
}

std::optional<std::vector<SimpleCommand>> parse_shell_commands(std::string_view command) {
    const auto first = command.find_first_not_of(" \t\r\n\v\f");
    // Blank input gives nullopt, whereas a parsed tree without any command node gives an empty
    // list.
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = command.find_last_not_of(" \t\r\n\v\f");
    auto tree = bash_syntax::parse_bash(command.substr(first, last - first + 1));
    if (!tree) return std::nullopt;
    return parse_shell_commands(*tree);
}

std::optional<std::vector<SimpleCommand>> parse_shell_commands(const bash_syntax::SyntaxTree& tree,
                                                               ArgumentWords words) {
    if (tree.has_error()) return std::nullopt;
    std::vector<TSNode> commands;
    std::vector<TSNode> stack{tree.root()};
    while (!stack.empty()) {
        TSNode node = stack.back();
        stack.pop_back();
        if (bash_syntax::node_is(node, "command")) commands.push_back(node);
        const std::vector<TSNode> children = bash_syntax::all_children(node);
        // Pushing the children in reverse makes the first child come off the stack first, so an
        // enclosing command is collected before those nested in it. The explicit stack keeps deep
        // nesting off the call stack.
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    std::stable_sort(commands.begin(), commands.end(),
                     [](TSNode a, TSNode b) { return ts_node_start_byte(a) < ts_node_start_byte(b); });
    std::vector<SimpleCommand> out;
    out.reserve(commands.size());
    // Nested substitutions repeat the text inside them in every enclosing argument; a line nested
    // deep enough to copy more than this is not read (200 KB of `$(` would copy gigabytes).
    const std::size_t budget = 64 * tree.source().size() + 65536;
    std::size_t copied = 0;
    for (TSNode node : commands) {
        SimpleCommand command;
        bool named = false;
        if (command_breaks_line(tree, node)) return std::nullopt;
        for (TSNode child : bash_syntax::named_children(node)) {
            const std::string_view kind = bash_syntax::node_kind(child);
            if (!named && kind == "command_name") {
                named = true;
                copied += tree.text(child).size();
                if (copied > budget) return std::nullopt;
                command.name = std::string(tree.text(child));
                if (!utf8::is_valid(command.name)) return std::nullopt;
            } else if (named && (detail::is_arg_kind(kind) ||
                                 (words == ArgumentWords::All && detail::is_expansion_arg_kind(kind)))) {
                // Children before the name, such as the assignment in `A=1 ls`, do not get here.
                // For `rm $DIR x`, Literal yields only `x`, while All yields `$DIR` and `x`.
                copied += tree.text(child).size();
                if (copied > budget) return std::nullopt;
                std::string arg(tree.text(child));
                if (!utf8::is_valid(arg)) return std::nullopt;
                command.args.push_back(std::move(arg));
            }
        }
        // One command without a name rejects the whole line, so a caller never gets a partial
        // list.
        if (!named) return std::nullopt;
        out.push_back(std::move(command));
    }
    return out;
}

bool command_breaks_line(const bash_syntax::SyntaxTree& tree, TSNode command) {
    // The grammar reads a line that starts with a backslash as more words of the line before;
    // bash runs it as a command of its own.
    uint32_t previous_end = ts_node_start_byte(command);
    for (TSNode child : bash_syntax::named_children(command)) {
        const std::string_view kind = bash_syntax::node_kind(child);
        // Unquoted words and names are checked through their end. For other kinds only the gap
        // before them counts, since a line feed inside a quoted string is ordinary content.
        const uint32_t plain_to =
            kind == "word" || kind == "command_name" ? ts_node_end_byte(child) : ts_node_start_byte(child);
        if (detail::gap_ends_line(tree.source(), previous_end, plain_to)) return true;
        previous_end = ts_node_end_byte(child);
    }
    return false;
}

bool cd_untrackable(std::string_view command) {
    auto tree = bash_syntax::parse_bash(command);
    // A text that does not parse counts as untrackable.
    return !tree || cd_untrackable(*tree);
}

bool cd_untrackable(const bash_syntax::SyntaxTree& tree) {
    if (tree.has_error()) return true;
    return bash_syntax::find_named(tree.root(), "for_statement", [&](TSNode node, bool in_for) {
        const std::string_view kind = bash_syntax::node_kind(node);
        if (kind == "c_style_for_statement" || kind == "while_statement" || kind == "until_statement" ||
            kind == "function_definition")
            return true;
        if (kind == "for_statement" && !detail::for_words_listable(node, tree.source())) return true;
        // A cd outside a `for` loop does not make the line untrackable here; inside one, even a
        // command without a name does.
        if (in_for && kind == "command") {
            auto name = bash_syntax::field_child(node, "name");
            if (!name) return true;
            // A name that static_word cannot resolve falls back to its text as written.
            const std::string name_text = bash_syntax::program_name(
                bash_syntax::static_word(tree.text(*name)).value_or(std::string(tree.text(*name))));
            if (detail::changes_dir_by_name(name_text)) return true;
        }
        return false;
    });
}

}  // namespace quorvel::capabilities::shell::permission_rules
