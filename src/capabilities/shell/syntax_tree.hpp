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

}  // namespace quorvel::capabilities::shell::bash_syntax
