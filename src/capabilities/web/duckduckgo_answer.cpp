// The DuckDuckGo back end: its form request, and reading results out of its HTML page through
// the same parser the page renderer uses.
#include "capabilities/web/search_answers.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/tools/tool_output.hpp"
#include "capabilities/web/html_tree.hpp"

namespace quorvel::capabilities::web::web_search {

namespace duckduckgo_detail {

// Turns a query into a form body, and the HTML page that comes back into a numbered text list.
// duckduckgo_answer hands the page to scrape_duckduckgo, which parses it, has result_marks list
// title anchors and snippets in page order, and pairs them by position. The marks point into the
// parsed tree, so the tree has to outlive them. Each link passes through result_link, which
// unwraps redirect links with form_decode; that decoder relies on hex_value giving -1 for a
// non-hex character to leave a malformed escape alone.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A form value: '+' is a space, "%XX" a byte; any other '%' stays as written.
std::string form_decode(std::string_view value) {
    std::string bytes;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // Decoding to UTF-8 waits until all bytes are collected, because one character may span
    // several escapes, as in "%C3%A9".
    return utf8::decode_lossy(bytes);
}

// Writes a value for a form body, working on bytes, so "c++ é" in UTF-8 becomes "c%2B%2B+%C3%A9".
// A literal '+' has to be escaped because a bare one stands for a space.
std::string form_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : value) {
        // The unsigned copy keeps the shift below from giving a negative index into kHex for bytes
        // of 0x80 and above.
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '*') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

// Compares whole class tokens, not substrings: "x result__a" matches "result__a", but
// "result__a--ad" does not. A missing class attribute counts as no match.
bool has_class(const GumboElement& element, std::string_view wanted) {
    const char* classes = attribute(element, "class");
    if (!classes) return false;
    std::string_view rest = classes;
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(" \t\n\r\f");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        // The last token has no whitespace after it, so npos is brought down to the remaining
        // length.
        const std::size_t end = std::min(rest.find_first_of(" \t\n\r\f"), rest.size());
        if (rest.substr(0, end) == wanted) return true;
        rest.remove_prefix(end);
    }
    return false;
}

// The text inside an element, its tags dropped and its references decoded by the parser.
std::string text_content(const GumboNode& element) {
    std::string out;
    // An explicit stack instead of recursion, so deeply nested markup does not use up the call
    // stack.
    std::vector<const GumboNode*> stack{&element};
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
            out += node->v.text.text;
        } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
            const GumboVector& children = node->v.element.children;
            // Children are pushed last to first so that they pop in document order. Counting from
            // length down to 1 also keeps the unsigned index from wrapping below zero.
            for (unsigned i = children.length; i > 0; --i)
                stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
        }
    }
    return std::string(quorvel::text::trim(out));
}

// Result anchors and snippets, in document order.
struct Mark {
    const GumboNode* node;
    // True for a title anchor, false for a snippet.
    bool anchor;
};

// Walks the tree depth first and keeps page order, which scrape_duckduckgo needs to match a
// snippet with the anchor before it.
std::vector<Mark> result_marks(const GumboNode& document) {
    std::vector<Mark> marks;
    std::vector<const GumboNode*> stack{&document};
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        const GumboVector* children = nullptr;
        if (node->type == GUMBO_NODE_DOCUMENT) {
            children = &node->v.document.children;
        } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
            const GumboElement& element = node->v.element;
            if (has_class(element, "result__a")) {
                marks.push_back({node, true});
                // A marked element is not descended into, so nothing nested inside it can add a
                // second mark and upset the pairing.
                continue;
            }
            if (has_class(element, "result__snippet")) {
                marks.push_back({node, false});
                continue;
            }
            children = &element.children;
        }
        if (!children) continue;
        for (unsigned i = children->length; i > 0; --i)
            stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
    }
    return marks;
}

std::optional<std::string> origin_with_path(std::string_view endpoint, std::string_view path) {
    auto parsed = boost::urls::parse_uri(endpoint);
    if (!parsed) return std::nullopt;
    boost::urls::url url(*parsed);
    url.set_path(path);
    url.remove_query();
    url.remove_fragment();
    return std::string(url.buffer());
}

}  // namespace duckduckgo_detail

std::optional<std::string> duckduckgo_url(std::string_view endpoint) {
    return duckduckgo_detail::origin_with_path(endpoint, "/html/");
}

std::string duckduckgo_form(std::string_view query) { return "q=" + duckduckgo_detail::form_encode(query); }

std::string result_link(std::string_view href) {
    if (const std::size_t at = href.find("uddg="); at != std::string_view::npos) {
        std::string_view value = href.substr(at + 5);
        value = value.substr(0, value.find('&'));
        return duckduckgo_detail::form_decode(value);
    }
    if (href.starts_with("http")) return std::string(href);
    // A scheme-relative link gets https, since the caller drops whatever does not start with
    // "http".
    if (href.starts_with("//")) return "https:" + std::string(href);
    return std::string(href);
}

// Returns at most `count` results. Skipped anchors do not use up the count, so the loop may look
// at more anchors than that.
std::vector<SearchResult> scrape_duckduckgo(std::string_view html, std::size_t count) {
    std::vector<SearchResult> results;
    const HtmlTree tree(html);
    if (!tree.document()) return results;
    const std::vector<duckduckgo_detail::Mark> marks = duckduckgo_detail::result_marks(*tree.document());
    for (std::size_t i = 0; i < marks.size() && results.size() < count; ++i) {
        if (!marks[i].anchor) continue;
        const GumboElement& anchor = marks[i].node->v.element;
        const char* href = attribute(anchor, "href");
        if (!href) continue;
        SearchResult result;
        result.url = result_link(href);
        result.title = duckduckgo_detail::text_content(*marks[i].node);
        // The snippet belongs to this result when it comes before the next result's anchor.
        if (i + 1 < marks.size() && !marks[i + 1].anchor)
            result.snippet = duckduckgo_detail::text_content(*marks[i + 1].node);
        // Checked after the pairing, so a dropped anchor takes its snippet with it and the next
        // result cannot inherit it.
        if (result.title.empty() || !result.url.starts_with("http")) continue;
        results.push_back(std::move(result));
    }
    return results;
}

// An empty result list is reported as a tool error with the byte count, which tells an empty reply
// from a page that held no readable results.
kernel::ToolResult duckduckgo_answer(std::string_view query, std::string_view body, std::size_t count) {
    const std::vector<SearchResult> results = scrape_duckduckgo(body, count);
    if (results.empty())
        return tools::tool_output(fmt::format("web_search: no results for '{}' ({} bytes received)", query, body.size()),
                                  true);
    std::string out = fmt::format("Search results for \"{}\":\n\n", query);
    for (std::size_t i = 0; i < results.size(); ++i)
        out += fmt::format("{}. {}\n   {}\n   {}\n\n", i + 1, results[i].title, results[i].url, results[i].snippet);
    return tools::tool_output(std::move(out), false);
}

}  // namespace quorvel::capabilities::web::web_search
