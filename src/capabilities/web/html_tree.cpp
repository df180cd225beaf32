// Parsing with gumbo and an explicit-stack walk over its tree.
#include "capabilities/web/html_tree.hpp"

#include <csetjmp>
#include <cstdlib>
#include <utility>
#include <vector>

namespace quorvel::capabilities::web {

// Every allocation of one parse is linked into a list, so an abandoned parse frees everything
// it held and a finished one is freed without the parser's recursive teardown.
struct HtmlTree::Arena {
    struct Block {
        Block* prev;
        Block* next;
    };
    Block head{&head, &head};
    std::size_t calls = 0;
    std::chrono::steady_clock::time_point deadline;
    std::jmp_buf bail;

    ~Arena() {
        for (Block* b = head.next; b != &head;) {
            Block* next = b->next;
            std::free(b);
            b = next;
        }
    }

    static void* allocate(void* self, std::size_t size) {
        auto* arena = static_cast<Arena*>(self);
        // Checked every 64 calls: each new element allocates, so a slow parse is seen soon.
        if ((++arena->calls & 63) == 0 && std::chrono::steady_clock::now() > arena->deadline)
            std::longjmp(arena->bail, 1);
        auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
        if (!block) std::longjmp(arena->bail, 1);
        block->prev = &arena->head;
        block->next = arena->head.next;
        arena->head.next->prev = block;
        arena->head.next = block;
        return block + 1;
    }

    static void release(void*, void* pointer) {
        if (!pointer) return;
        Block* block = static_cast<Block*>(pointer) - 1;
        block->prev->next = block->next;
        block->next->prev = block->prev;
        std::free(block);
    }
};

HtmlTree::HtmlTree(std::string_view html, std::chrono::milliseconds budget) : arena_(std::make_unique<Arena>()) {
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::allocate;
    options.deallocator = &Arena::release;
    options.userdata = arena_.get();
    // Parse errors are of no use here and a broken page can produce one per byte.
    options.max_errors = 0;
    arena_->deadline = std::chrono::steady_clock::now() + budget;
    // Only C frames of the parser lie between here and the jump, none with destructors.
    if (setjmp(arena_->bail) == 0) output_ = gumbo_parse_with_options(&options, html.data(), html.size());
}

HtmlTree::~HtmlTree() = default;

const GumboNode* HtmlTree::document() const { return output_ ? output_->document : nullptr; }

bool is_removed_element(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_SCRIPT:
        case GUMBO_TAG_STYLE:
        case GUMBO_TAG_HEAD:
        case GUMBO_TAG_NAV:
        case GUMBO_TAG_FOOTER:
            return true;
        default:
            return false;
    }
}

void walk_visible(const GumboNode& root, HtmlVisitor& visitor) {
    // Each frame is an element (or the document) and the index of its next child.
    std::vector<std::pair<const GumboNode*, unsigned>> stack;
    stack.emplace_back(&root, 0);
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        const GumboVector& children =
            node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
        if (next == children.length) {
            if (node->type != GUMBO_NODE_DOCUMENT) visitor.close(node->v.element);
            stack.pop_back();
            continue;
        }
        const auto* child = static_cast<const GumboNode*>(children.data[next++]);
        switch (child->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                visitor.text(child->v.text.text);
                break;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE:
                if (is_removed_element(child->v.element.tag)) break;
                visitor.open(child->v.element);
                stack.emplace_back(child, 0);
                break;
            default:
                break;
        }
    }
}

const char* attribute(const GumboElement& element, const char* name) {
    const GumboAttribute* found = gumbo_get_attribute(&element.attributes, name);
    return found ? found->value : nullptr;
}

}  // namespace quorvel::capabilities::web
