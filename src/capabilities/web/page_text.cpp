// Plain-text rendering: the visible text of the page with a line break before each block.
#include "capabilities/web/page_render.hpp"

#include <vector>

#include "base/text.hpp"

namespace quorvel::capabilities::web {

namespace page_text_detail {

// Renders a parsed page as plain text in two passes. First a visitor gathers the visible text into
// one string, adding a newline before each element whose tag is listed here, and leaves stray
// white space in place. Then the string is split into lines again, trimmed and rejoined, so the
// visitor need not care how many newlines nested blocks pile up.
bool starts_text_line(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_BR: case GUMBO_TAG_LI: case GUMBO_TAG_TR:
        case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
        case GUMBO_TAG_H6: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_SECTION: case GUMBO_TAG_BLOCKQUOTE:
        case GUMBO_TAG_PRE: case GUMBO_TAG_DD: case GUMBO_TAG_DT:
            return true;
        default:
            return false;
    }
}

class TextVisitor final : public HtmlVisitor {
public:
    std::string out;

    void text(std::string_view text) override { append_page_text(out, text); }
    void open(const GumboElement& element) override {
        if (starts_text_line(element.tag)) out += '\n';
    }
    void close(const GumboElement&) override {}
};

std::string tidy_lines(std::string_view text) {
    std::string out;
    bool pending_blank = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = quorvel::text::trim(text.substr(0, end));
        // The last line has no newline after it. Without this case npos + 1 would wrap to 0, give
        // the same text back and keep the loop running forever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty()) {
            // Blank lines are remembered here, not written, so a run of them yields one empty line
            // and those at the start or end vanish: "\nA\n \n\nB\n" becomes "A\n\nB".
            pending_blank = !out.empty();
            continue;
        }
        if (!out.empty()) out += pending_blank ? "\n\n" : "\n";
        pending_blank = false;
        out += line;
    }
    return out;
}

}  // namespace page_text_detail

void append_page_text(std::string& out, std::string_view text) {
    // A no-break space reads as a space; the parser hands it over as U+00A0.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t nbsp = text.find("\xC2\xA0", i);
        if (nbsp == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, nbsp - i));
        out += ' ';
        // U+00A0 takes two bytes in UTF-8, so both are skipped for the one space written.
        i = nbsp + 2;
    }
}

std::string render_text(const GumboNode& document) {
    page_text_detail::TextVisitor visitor;
    walk_visible(document, visitor);
    return page_text_detail::tidy_lines(visitor.out);
}

}  // namespace quorvel::capabilities::web
