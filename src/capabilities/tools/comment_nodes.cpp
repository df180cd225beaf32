// Depth-first comment search over a tree-sitter cursor.
#include "capabilities/tools/comment_nodes.hpp"

#include <cstring>

namespace quorvel::capabilities::tools {

namespace comment_nodes_detail {

// One step of a pre-order walk: first child, else the next sibling of the node or of its
// nearest ancestor that has one.
bool advance_cursor(TSTreeCursor& cursor) {
    if (ts_tree_cursor_goto_first_child(&cursor)) return true;
    for (;;) {
        if (ts_tree_cursor_goto_next_sibling(&cursor)) return true;
        if (!ts_tree_cursor_goto_parent(&cursor)) return false;
    }
}

}  // namespace comment_nodes_detail

std::optional<TSNode> next_comment_node(TSTreeCursor& cursor) {
    while (comment_nodes_detail::advance_cursor(cursor)) {
        const TSNode node = ts_tree_cursor_current_node(&cursor);
        if (std::strcmp(ts_node_type(node), "comment") == 0) return node;
    }
    return std::nullopt;
}

}  // namespace quorvel::capabilities::tools
