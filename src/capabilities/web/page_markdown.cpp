// Markdown rendering: elements mapped to Markdown marks on the way in and out, then tidied.
#include "capabilities/web/page_render.hpp"

#include <cstddef>
#include <optional>
#include <vector>

#include "base/text.hpp"

namespace quorvel::capabilities::web {

namespace page_markdown_detail {

// Renders a parsed page as Markdown in three passes. walk_visible drives MarkdownVisitor, which
// appends marks and text to one string; tidy_markdown trims line ends and merges blank lines;
// focus_code_block then reduces the result to a single code block if that block dominates it.
// Opening and closing marks come from separate calls, so the visitor keeps a code depth and a
// stack of link targets between them, and relies on walk_visible closing elements in the reverse
// of the order it opened them. The later passes see only lines, not elements.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Line feeds until the output ends with `n` + 1 of them; an empty output stays empty.
void ensure_newlines(std::string& out, std::size_t n) {
    if (out.empty()) return;
    // Existing line feeds count towards the goal: with n = 1, text ending in one gets one more,
    // and text ending in three gets none. Adjacent blocks can therefore each ask for a blank line
    // without the gaps adding up.
    std::size_t have = 0;
    while (have < out.size() && out[out.size() - 1 - have] == '\n') ++have;
    for (; have < n + 1; ++have) out += '\n';
}
void line_end(std::string& out) { ensure_newlines(out, 0); }
void blank_line(std::string& out) { ensure_newlines(out, 1); }

// Zero means "not a heading", so open and close can use the result directly as a condition.
int heading_level(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_H1: return 1;
        case GUMBO_TAG_H2: return 2;
        case GUMBO_TAG_H3: return 3;
        case GUMBO_TAG_H4: return 4;
        case GUMBO_TAG_H5: return 5;
        case GUMBO_TAG_H6: return 6;
        default: return 0;
    }
}

class MarkdownVisitor final : public HtmlVisitor {
public:
    std::string out;

    void text(std::string_view text) override {
        std::string decoded;
        append_page_text(decoded, text);
        // Inside pre, line breaks and indentation are content, so they must not reach the
        // collapsing below.
        if (code_depth_ > 0) {
            out += decoded;
            return;
        }
        std::string collapsed;
        for (std::size_t i = 0; i < decoded.size(); ++i) {
            if (!is_ascii_space(decoded[i])) {
                collapsed += decoded[i];
                continue;
            }
            collapsed += ' ';
            while (i + 1 < decoded.size() && is_ascii_space(decoded[i + 1])) ++i;
        }
        // A node of white space alone, such as the line break and indent between two tags, adds at
        // most one space, and none at the start or after other white space. Otherwise page
        // indentation would put stray spaces at the start of lines.
        if (collapsed == " ") {
            if (!out.empty() && !is_ascii_space(out.back())) out += ' ';
            return;
        }
        out += collapsed;
    }

    void open(const GumboElement& element) override {
        if (const int level = heading_level(element.tag)) {
            blank_line(out);
            out.append(static_cast<std::size_t>(level), '#');
            out += ' ';
            return;
        }
        switch (element.tag) {
            case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE:
            case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_TR: case GUMBO_TAG_DD: case GUMBO_TAG_DT:
            case GUMBO_TAG_UL: case GUMBO_TAG_OL:
                blank_line(out);
                break;
            case GUMBO_TAG_BR: out += '\n'; break;
            case GUMBO_TAG_LI:
                // A single line end, where paragraphs get a blank line, keeps the items of a list
                // together.
                line_end(out);
                out += "- ";
                break;
            case GUMBO_TAG_PRE:
                blank_line(out);
                out += "```\n";
                ++code_depth_;
                break;
            case GUMBO_TAG_CODE:
                // Within a fence a backtick would show up as text. close makes the same test at
                // the same depth, so the marks stay paired.
                if (code_depth_ == 0) out += '`';
                break;
            case GUMBO_TAG_STRONG: case GUMBO_TAG_B: out += "**"; break;
            case GUMBO_TAG_EM: case GUMBO_TAG_I: out += '*'; break;
            case GUMBO_TAG_A: {
                std::optional<std::string> target = link_target(element);
                if (target) out += '[';
                // Pushed even when there is no target, so that each closing anchor pops its own
                // entry. An anchor without a usable href is rendered as its plain text.
                links_.push_back(std::move(target));
                break;
            }
            default: break;
        }
    }

    void close(const GumboElement& element) override {
        if (heading_level(element.tag)) {
            blank_line(out);
            return;
        }
        // Table rows, dd, dt and li add nothing when they close; the next one makes its own line
        // break when it opens.
        switch (element.tag) {
            case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE:
            case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_UL: case GUMBO_TAG_OL:
                blank_line(out);
                break;
            case GUMBO_TAG_PRE:
                if (code_depth_ > 0) {
                    --code_depth_;
                    // The closing fence must start a line of its own, whether or not the code
                    // ended with a line feed.
                    line_end(out);
                    out += "```";
                    blank_line(out);
                }
                break;
            case GUMBO_TAG_CODE:
                if (code_depth_ == 0) out += '`';
                break;
            case GUMBO_TAG_STRONG: case GUMBO_TAG_B: out += "**"; break;
            case GUMBO_TAG_EM: case GUMBO_TAG_I: out += '*'; break;
            case GUMBO_TAG_A:
                if (links_.empty()) break;
                // Completes what open began: an anchor with the text Docs and the href /a becomes
                // [Docs](/a).
                if (links_.back()) {
                    out += "](";
                    out += *links_.back();
                    out += ')';
                }
                links_.pop_back();
                break;
            default: break;
        }
    }

private:
    // The href, trimmed; none when absent or blank. The parser has decoded its references.
    static std::optional<std::string> link_target(const GumboElement& element) {
        const char* href = attribute(element, "href");
        if (!href) return std::nullopt;
        const std::string_view value = quorvel::text::trim(href);
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }

    // A count and not a flag, since pre elements can nest: text stays verbatim until the outermost
    // one closes.
    std::size_t code_depth_ = 0;
    std::vector<std::optional<std::string>> links_;
};

// Opening and closing fences look alike to this test, so callers must tell them apart by position.
bool is_fence(std::string_view line) { return quorvel::text::trim_start(line).starts_with("```"); }

}  // namespace page_markdown_detail

// Runs of empty lines shrink to one, and lines of white space alone count as empty: "a  \n\n\n\nb"
// becomes "a\n\nb". Fenced code is treated the same way.
std::string tidy_markdown(std::string_view text) {
    std::string out;
    bool last_empty = false;
    while (true) {
        const std::size_t end = text.find('\n');
        const std::string_view line = quorvel::text::trim_end(text.substr(0, end));
        if (!line.empty()) {
            out.append(line);
            out += '\n';
            last_empty = false;
        } else if (!last_empty) {
            out += '\n';
            last_empty = true;
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return std::string(quorvel::text::trim(out));
}

std::string focus_code_block(std::string_view tidied) {
    std::vector<std::string_view> lines;
    for (std::string_view rest = tidied;;) {
        const std::size_t end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    std::size_t best_first = 0, best_last = 0, best_size = 0;
    bool found = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!page_markdown_detail::is_fence(lines[i])) continue;
        std::size_t last = i + 1;
        while (last < lines.size() && !page_markdown_detail::is_fence(lines[last])) ++last;
        // A fence that is never closed runs to the last line. The split above yields at least one
        // line, so the subtraction cannot wrap.
        if (last == lines.size()) last = lines.size() - 1;
        std::size_t size = 0;
        // The extra one stands for the line feed, which makes the sum comparable with
        // tidied.size().
        for (std::size_t k = i; k <= last; ++k) size += lines[k].size() + 1;
        // The strict comparison keeps the earlier of two blocks of equal size.
        if (!found || size > best_size) {
            best_first = i;
            best_last = last;
            best_size = size;
            found = true;
        }
        // Continues after the closing fence, which would otherwise be taken for the opening of
        // another block.
        i = last;
    }
    // The block replaces the page only if it spans at least fifteen lines, fences included, and
    // makes up at least 55 percent of the text: in 1000 bytes, a block of 550 qualifies and one of
    // 549 does not. Otherwise the text comes back unchanged.
    if (!found || best_last - best_first < 14 || best_size * 100 < 55 * tidied.size()) return std::string(tidied);
    std::string out;
    for (std::size_t k = best_first; k <= best_last; ++k) {
        if (k > best_first) out += '\n';
        out.append(lines[k]);
    }
    return out;
}

std::string render_markdown(const GumboNode& document) {
    page_markdown_detail::MarkdownVisitor visitor;
    walk_visible(document, visitor);
    // Tidying comes first, so the line and size limits are measured on the final text and not on
    // surplus blank lines.
    return focus_code_block(tidy_markdown(visitor.out));
}

}  // namespace quorvel::capabilities::web
