// Charset decisions for a page, in the order a browser makes them.
#include "capabilities/web/page_charset.hpp"

#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/charset/detect.hpp"
#include "capabilities/charset/encoding_labels.hpp"
#include "capabilities/tools/text_encoding.hpp"
#include "capabilities/web/html_tree.hpp"

namespace quorvel::capabilities::web {

namespace page_charset_detail {

// Only the start of a page is searched for its declaration, as browsers do.
constexpr std::size_t kDeclarationWindow = 4096;

// Reads one meta element. A charset attribute decides alone, even when its label is unknown; only
// without one does an http-equiv of content-type with a content value count. None lets
// document_encoding go on to the next meta element.
std::optional<const char*> meta_encoding(const GumboElement& meta) {
    std::optional<std::string> label;
    if (const char* charset = attribute(meta, "charset")) {
        label = std::string(charset);
    } else {
        const char* equiv = attribute(meta, "http-equiv");
        const char* content = attribute(meta, "content");
        if (equiv && content && quorvel::text::ascii_iequals(quorvel::text::trim_ascii(equiv), "content-type"))
            label = charset_label(quorvel::text::ascii_lower(content));
    }
    if (!label) return std::nullopt;
    std::optional<const char*> encoding = charset::encoding_for_label(*label);
    if (!encoding) return std::nullopt;
    // A page whose declaration could be read as ASCII is not UTF-16, whatever it says.
    const std::string_view name = *encoding;
    if (name == "UTF-16LE" || name == "UTF-16BE") return "UTF-8";
    if (name == charset::kUserDefinedEncoding) return "windows-1252";
    return encoding;
}

std::string decode_with(std::string_view body, const char* encoding) {
    return tools::text_encoding::decode_text(body, encoding).text;
}

}  // namespace page_charset_detail

// The search is case-sensitive, so callers lower-case the value first. From text/html;
// charset="utf-8"; x=1 the opening quote is skipped and the cut falls at the closing one, which
// leaves utf-8.
std::optional<std::string> charset_label(std::string_view content_type) {
    const std::size_t at = content_type.find("charset=");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = content_type.substr(at + 8);
    const std::size_t start = rest.find_first_not_of("\"' ");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    // Without a terminator find_first_of gives npos, and substr keeps the whole rest.
    rest = rest.substr(0, rest.find_first_of("\"'; \t\n\r\f\v"));
    // Reached when a terminator follows directly, as in "charset=;".
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

std::optional<const char*> document_encoding(std::string_view body) {
    // The cut at a byte count can split a multi-byte character, and the page's real encoding is
    // still unknown; lossy decoding gives the parser valid UTF-8 either way.
    const std::string head = utf8::decode_lossy(body.substr(0, page_charset_detail::kDeclarationWindow));
    const HtmlTree tree(head);
    // An abandoned parse counts as no declaration, so decode_page moves on to UTF-8.
    if (!tree.document()) return std::nullopt;
    // walk_visible would not do here: it skips the head, where meta elements normally stand.
    std::vector<const GumboNode*> stack{tree.document()};
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        const GumboVector* children = nullptr;
        if (node->type == GUMBO_NODE_DOCUMENT) {
            children = &node->v.document.children;
        } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
            if (node->v.element.tag == GUMBO_TAG_META)
                if (auto encoding = page_charset_detail::meta_encoding(node->v.element)) return encoding;
            children = &node->v.element.children;
        }
        if (!children) continue;
        // Pushed last to first, so the first child is popped next. This keeps document order, on
        // which "first usable declaration wins" depends.
        for (unsigned i = children->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
    }
    return std::nullopt;
}

// An unknown label in the header falls through to the page's own declaration. A known label from
// either source is final: decode_with drops the malformed flag, so bytes that do not fit it are
// replaced and no other encoding is tried.
std::string decode_page(std::optional<std::string_view> content_type, std::string_view body) {
    if (content_type) {
        if (auto label = charset_label(quorvel::text::ascii_lower(*content_type)))
            if (auto encoding = charset::encoding_for_label(*label)) return page_charset_detail::decode_with(body, *encoding);
    }
    if (auto encoding = document_encoding(body)) return page_charset_detail::decode_with(body, *encoding);
    tools::text_encoding::DecodedText utf8_text = tools::text_encoding::decode_text(body, "UTF-8");
    if (!utf8_text.malformed) return std::move(utf8_text.text);
    const std::string guess = charset::detect_encoding(body);
    if (!guess.empty()) {
        tools::text_encoding::DecodedText guessed = tools::text_encoding::decode_text(body, guess.c_str());
        // A guess counts only if the whole body decodes under it; otherwise the UTF-8 text from
        // above is returned with its replacement characters.
        if (!guessed.malformed) return std::move(guessed.text);
    }
    return std::move(utf8_text.text);
}

}  // namespace quorvel::capabilities::web
