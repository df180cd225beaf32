// Bash syntax trees from tree-sitter: one parser per thread, trees that own a copy of their text,
// and the node helpers every shell analysis shares.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

namespace quorvel::capabilities::shell::bash_syntax {

class SyntaxTree {
public:
    SyntaxTree(std::string source, TSTree* tree);

    TSNode root() const;
    // The root reports a syntax error somewhere below it.
    bool has_error() const;
    const std::string& source() const { return source_; }
    std::string_view text(TSNode node) const;

private:
    struct TreeDeleter {
        void operator()(TSTree* tree) const;
    };
    std::string source_;
    std::unique_ptr<TSTree, TreeDeleter> tree_;
};

// None when the thread's parser cannot be set up or the parse gives nothing.
std::optional<SyntaxTree> parse_bash(std::string_view command);

std::string_view node_kind(TSNode node);
bool node_is(TSNode node, std::string_view kind);
std::string_view node_text(TSNode node, std::string_view source);
// Named children other than comments, in order.
std::vector<TSNode> named_children(TSNode node);
// All children, named and anonymous, in order.
std::vector<TSNode> all_children(TSNode node);
// The children a field names, in order (a command's "argument" field names several).
std::vector<TSNode> field_children(TSNode node, std::string_view field);
std::optional<TSNode> field_child(TSNode node, const char* field);

// Walks `root` and the named nodes below it depth first in source order, telling `visit(node,
// inside)` whether some ancestor is of kind `marker`. A visit answering true ends the walk, which
// then answers true.
template <typename Visit>
bool find_named(TSNode root, std::string_view marker, Visit visit) {
    struct Pending {
        TSNode node;
        bool inside;
    };
    std::vector<Pending> stack{{root, false}};
    while (!stack.empty()) {
        const Pending item = stack.back();
        stack.pop_back();
        if (visit(item.node, item.inside)) return true;
        const bool marks = item.inside || node_is(item.node, marker);
        const std::vector<TSNode> children = all_children(item.node);
        for (auto child = children.rbegin(); child != children.rend(); ++child)
            if (ts_node_is_named(*child)) stack.push_back({*child, marks});
    }
    return false;
}

}  // namespace quorvel::capabilities::shell::bash_syntax
