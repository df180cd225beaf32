// Bash parsing through tree-sitter with a lazily created parser per thread.
#include "capabilities/shell/syntax_tree.hpp"

#include <cstring>
#include <utility>

// Turns bash text into a tree-sitter tree and reads nodes back out of it. parse_bash borrows the
// calling thread's parser, copies the command and hands copy and tree to a SyntaxTree. Nodes point
// into that tree, so they are usable only while its SyntaxTree lives. The child helpers share one
// cursor walk and differ in the filter they pass.
extern "C" const TSLanguage* tree_sitter_bash(void);

namespace quorvel::capabilities::shell::bash_syntax {

namespace {

// Lives as long as its thread; a failed set-up is retried on the next call.
class ThreadParser {
public:
    ~ThreadParser() {
        if (parser_) ts_parser_delete(parser_);
    }
    TSParser* get() {
        if (parser_) return parser_;
        TSParser* parser = ts_parser_new();
        if (!parser) return nullptr;
        // A refused grammar deletes the parser before parser_ is set, so get() never hands out a
        // parser without a language.
        if (!ts_parser_set_language(parser, tree_sitter_bash())) {
            ts_parser_delete(parser);
            return nullptr;
        }
        parser_ = parser;
        return parser_;
    }

private:
    TSParser* parser_ = nullptr;
};

thread_local ThreadParser syntax_tree_parser;

}  // namespace

void SyntaxTree::TreeDeleter::operator()(TSTree* tree) const { ts_tree_delete(tree); }

SyntaxTree::SyntaxTree(std::string source, TSTree* tree) : source_(std::move(source)), tree_(tree) {}

TSNode SyntaxTree::root() const { return ts_tree_root_node(tree_.get()); }

bool SyntaxTree::has_error() const { return ts_node_has_error(root()); }

// The view points into source_, so it must not outlive this object or be kept across a move of it.
std::string_view SyntaxTree::text(TSNode node) const { return node_text(node, source_); }

std::optional<SyntaxTree> parse_bash(std::string_view command) {
    TSParser* parser = syntax_tree_parser.get();
    // tree-sitter counts bytes in 32 bits; a longer command would be cut by the cast below.
    if (!parser || command.size() > UINT32_MAX) return std::nullopt;
    std::string source(command);
    TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<uint32_t>(source.size()));
    if (!tree) {
        // A parse that stopped early leaves state behind, and without the reset the next command
        // on this thread would resume it.
        ts_parser_reset(parser);
        return std::nullopt;
    }
    // Moving the text is fine here because the tree stores byte offsets, not pointers into it.
    // Text with syntax errors also gets here; has_error() tells.
    return SyntaxTree(std::move(source), tree);
}

std::string_view node_kind(TSNode node) { return ts_node_type(node); }

bool node_is(TSNode node, std::string_view kind) { return node_kind(node) == kind; }

std::string_view node_text(TSNode node, std::string_view source) {
    const uint32_t start = ts_node_start_byte(node);
    const uint32_t end = ts_node_end_byte(node);
    if (start > end || end > source.size()) return {};
    return source.substr(start, end - start);
}

namespace detail {

// Children through a cursor: asking for child i walks the first i children again, which makes a
// long list of commands quadratic.
template <typename Keep>
std::vector<TSNode> children_where(TSNode node, Keep keep) {
    std::vector<TSNode> out;
    TSTreeCursor cursor = ts_tree_cursor_new(node);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
        do {
            // The filter gets the cursor, not the node, because a child's field name is known only
            // to the cursor.
            if (keep(cursor)) out.push_back(ts_tree_cursor_current_node(&cursor));
        } while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    ts_tree_cursor_delete(&cursor);
    return out;
}

}  // namespace detail

std::vector<TSNode> named_children(TSNode node) {
    return detail::children_where(node, [](const TSTreeCursor& cursor) {
        TSNode child = ts_tree_cursor_current_node(&cursor);
        return ts_node_is_named(child) && !node_is(child, "comment");
    });
}

std::vector<TSNode> all_children(TSNode node) {
    return detail::children_where(node, [](const TSTreeCursor&) { return true; });
}

std::vector<TSNode> field_children(TSNode node, std::string_view field) {
    return detail::children_where(node, [&](const TSTreeCursor& cursor) {
        const char* name = ts_tree_cursor_current_field_name(&cursor);
        return name && field == name;
    });
}

std::optional<TSNode> field_child(TSNode node, const char* field) {
    TSNode child = ts_node_child_by_field_name(node, field, static_cast<uint32_t>(std::strlen(field)));
    if (ts_node_is_null(child)) return std::nullopt;
    return child;
}

}  // namespace quorvel::capabilities::shell::bash_syntax
