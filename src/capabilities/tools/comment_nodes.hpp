// Finding the comments of a syntax tree one at a time, for command readers that must see them.
#pragma once

#include <optional>

#include <tree_sitter/api.h>

namespace quorvel::capabilities::tools {

// Moves `cursor` on in depth-first source order (never above the node it was made from) and
// returns the first node reached whose kind is "comment"; none when the walk ends first (the
// cursor is then back on its starting node).
std::optional<TSNode> next_comment_node(TSTreeCursor& cursor);

}  // namespace quorvel::capabilities::tools
