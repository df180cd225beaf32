// The strict whitelist reader and the structural test over one Bash syntax tree.
#include "capabilities/shell/composable_commands.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "capabilities/shell/bash_syntax.hpp"
#include "capabilities/shell/shell_commands.hpp"

namespace quorvel::capabilities::shell::permission_rules {

namespace detail {

// Builtins that read or change the shell's own state, or run text as code.
constexpr std::array<std::string_view, 29> kRefusedBuiltins = {
    "printf", "read",  "readarray", "mapfile", "getopts", "declare", "typeset", "export", "readonly", "local",
    "unset",  "set",   "shopt",     "enable",  "hash",    "alias",   "unalias", "let",    "eval",     "source",
    ".",      "command", "builtin", "trap",    "fc",      "bind",    "exec",    "pushd",  "popd"};

// Kinds accepted with no further look. `command`, `for_statement`, `file_redirect` and
// `variable_name` are absent because the reader gives each its own test; adding one here would
// have no effect, since those branches come first.
constexpr std::array<std::string_view, 14> kPlainKinds = {
    "program", "list",   "pipeline",       "do_group",      "comment", "command_name",         "word",
    "raw_string", "string", "string_content", "concatenation", "number", "redirected_statement", "file_descriptor"};

// `cd` is the one entry missing from kRefusedBuiltins: it may be listed in a straight line, but in
// a loop each pass would start from a different directory.
constexpr std::array<std::string_view, 8> kLoopUnsafeNames = {"cd",     "pushd", "popd",    "eval",
                                                              "source", ".",     "command", "builtin"};

template <std::size_t N>
bool composable_listed(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// Quotes, backslashes and `$` are excluded, so the text is exactly the name bash runs and can be
// compared with the builtin lists. A spelling such as `ev"al"` fails here.
bool plain_program_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '/' ||
               c == '.' || c == '-';
    });
}

// The emptiness test matters because `all_of` is true for an empty range.
bool all_of_class(std::string_view text, char low, char high) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) { return c >= low && c <= high; });
}

// A `for` over one to 64 numbers with a lower-case variable name.
bool for_loop_listable(TSNode loop, const bash_syntax::SyntaxTree& tree) {
    auto variable = bash_syntax::field_child(loop, "variable");
    if (!variable || !all_of_class(tree.text(*variable), 'a', 'z')) return false;
    const std::vector<TSNode> values = bash_syntax::field_children(loop, "value");
    // A loop with no values iterates over the positional parameters in bash, which the text does
    // not show.
    if (values.empty() || values.size() > kMaxForValues) return false;
    return std::all_of(values.begin(), values.end(),
                       [&](TSNode value) { return all_of_class(tree.text(value), '0', '9'); });
}

// Tells the loop variable in `for i in 1 2` from a name used elsewhere, such as in an assignment,
// which the reader refuses.
bool parent_is_for(TSNode node) {
    TSNode parent = ts_node_parent(node);
    return !ts_node_is_null(parent) && bash_syntax::node_is(parent, "for_statement");
}

}  // namespace detail

std::optional<std::vector<std::string>> parse_composable_commands(std::string_view command) {
    auto tree = bash_syntax::parse_bash(command);
    if (!tree) return std::nullopt;
    return parse_composable_commands(*tree);
}

// Walks the tree depth first and collects commands. A single refused node discards everything
// gathered so far, so a caller never receives a partial list.
std::optional<std::vector<std::string>> parse_composable_commands(const bash_syntax::SyntaxTree& tree) {
    if (tree.has_error()) return std::nullopt;
    std::vector<std::string> out;
    std::vector<TSNode> stack{tree.root()};
    while (!stack.empty()) {
        TSNode node = stack.back();
        stack.pop_back();
        const std::string_view kind = bash_syntax::node_kind(node);
        if (!ts_node_is_named(node)) {
            // Matches the lone background operator; `&&` is a token of its own and passes.
            if (kind == "&") return std::nullopt;
        } else if (kind == "for_statement") {
            if (!detail::for_loop_listable(node, tree)) return std::nullopt;
        } else if (kind == "command") {
            auto name = bash_syntax::field_child(node, "name");
            if (!name) return std::nullopt;
            const std::string_view name_text = tree.text(*name);
            if (!detail::plain_program_name(name_text) ||
                detail::composable_listed(detail::kRefusedBuiltins, name_text))
                return std::nullopt;
            // A line feed the grammar folds into the command would start another command in bash.
            if (command_breaks_line(tree, node)) return std::nullopt;
            const std::string_view text = tree.text(node);
            // Checked before normalising, so the returned texts come from valid UTF-8.
            if (!utf8::is_valid(text)) return std::nullopt;
            out.push_back(normalize_command(text));
        } else if (kind == "file_redirect") {
            if (!bash_syntax::redirect_is_harmless(node, tree.source())) return std::nullopt;
        } else if (kind == "variable_name") {
            if (!detail::parent_is_for(node)) return std::nullopt;
        } else if (!detail::composable_listed(detail::kPlainKinds, kind)) {
            return std::nullopt;
        }
        const std::vector<TSNode> children = bash_syntax::all_children(node);
        // Pushed in reverse so that the leftmost child is popped first, which keeps `out` in
        // source order.
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    // A line with only a comment passes every test yet lists nothing, and none is returned instead
    // of an empty list.
    if (out.empty()) return std::nullopt;
    return out;
}

bool has_ineligible_structure(std::string_view command) {
    auto tree = bash_syntax::parse_bash(command);
    // True means refusal here, so a line that cannot be parsed counts as ineligible.
    return !tree || has_ineligible_structure(*tree);
}

bool has_ineligible_structure(const bash_syntax::SyntaxTree& tree) {
    if (tree.has_error()) return true;
    bool saw_for = false;
    const bool refused = bash_syntax::find_named(tree.root(), "for_statement", [&](TSNode node, bool in_for) {
        const std::string_view kind = bash_syntax::node_kind(node);
        if (kind == "c_style_for_statement" || kind == "while_statement" || kind == "until_statement" ||
            kind == "function_definition")
            return true;
        // Recorded during the walk and used after it: the loop header is not judged here but by
        // the strict reader below.
        saw_for = saw_for || kind == "for_statement";
        if (!in_for || kind != "command") return false;
        auto name = bash_syntax::field_child(node, "name");
        if (!name) return true;
        const std::string_view name_text = tree.text(*name);
        return !detail::plain_program_name(name_text) || detail::composable_listed(detail::kLoopUnsafeNames, name_text);
    });
    // The strict reading is required only when a `for` was seen. `echo $HOME` is therefore not
    // ineligible by structure, although parse_composable_commands returns none for it.
    return refused || (saw_for && !parse_composable_commands(tree));
}

std::optional<std::vector<std::string>> grantable_commands(const std::optional<std::string_view>& command) {
    if (!command) return std::nullopt;
    auto tree = bash_syntax::parse_bash(*command);
    if (!tree) return std::nullopt;
    return grantable_commands(*tree);
}

std::optional<std::vector<std::string>> grantable_commands(const bash_syntax::SyntaxTree& tree) {
    auto commands = parse_composable_commands(tree);
    // Both tests are needed: `for i in 1 2; do cd a; done` passes the strict reader, which allows
    // `cd`, and is stopped by the loop rule.
    if (!commands || has_ineligible_structure(tree)) return std::nullopt;
    return commands;
}

}  // namespace quorvel::capabilities::shell::permission_rules
