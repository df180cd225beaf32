// A page parsed by a real HTML parser (gumbo), and a walk over it that leaves out the parts a
// reader never sees: scripts, styles, the head, navigation and footers.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <gumbo.h>

namespace quorvel::capabilities::web {

// The parser spends time proportional to the nesting depth on each new element, so a page of
// unclosed elements costs quadratic time; real pages parse in milliseconds.
inline constexpr std::chrono::milliseconds kParseBudget{5000};

class HtmlTree {
public:
    // `html` is UTF-8; the parser replaces what is not. A parse that runs past `budget` is
    // abandoned and the tree is empty.
    explicit HtmlTree(std::string_view html, std::chrono::milliseconds budget = kParseBudget);
    ~HtmlTree();
    HtmlTree(const HtmlTree&) = delete;
    HtmlTree& operator=(const HtmlTree&) = delete;

    // Null when the parse was abandoned.
    const GumboNode* document() const;

    struct Arena;

private:
    std::unique_ptr<Arena> arena_;
    GumboOutput* output_ = nullptr;
};

// What a rendering does at each visible node, in document order.
class HtmlVisitor {
public:
    virtual ~HtmlVisitor() = default;
    virtual void text(std::string_view text) = 0;
    virtual void open(const GumboElement& element) = 0;
    virtual void close(const GumboElement& element) = 0;
};

// Elements left out with everything inside them.
bool is_removed_element(GumboTag tag);

// Visits the tree without recursion, so a page nested a million deep cannot exhaust the stack.
// Comments and removed elements are skipped; text, white space and CDATA are text.
void walk_visible(const GumboNode& root, HtmlVisitor& visitor);

// The value of an element's attribute; none when it has none.
const char* attribute(const GumboElement& element, const char* name);

}  // namespace quorvel::capabilities::web
