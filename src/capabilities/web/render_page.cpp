// The page result: status and emptiness checks, decoding, rendering, cap and result line.
#include "capabilities/web/render_page.hpp"

#include <string>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/tools/tool_output.hpp"
#include "capabilities/web/html_tree.hpp"
#include "capabilities/web/page_charset.hpp"
#include "capabilities/web/page_render.hpp"

namespace quorvel::capabilities::web::web_fetch {

namespace render_page_detail {

// Turns a fetched response into the tool result. A bad status or an empty body ends the call at
// once; otherwise the body is decoded, HTML is parsed and rendered, the text is cut to the
// caller's cap, and a final check turns blank text into an error. The order matters: the HTML
// sniff reads decoded text, and the cap counts rendered characters, not markup.
kernel::ToolResult page_error(std::string text) { return tools::tool_output(std::move(text), /*is_error=*/true); }

// Lower-cases the value and searches inside it, so letter case and parameters do not matter:
// "Text/HTML; charset=utf-8" counts as HTML. An absent type gives false, and render_page then
// looks at the body itself.
bool declares_html(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    const std::string lowered = quorvel::text::ascii_lower(*content_type);
    return lowered.find("text/html") != std::string::npos || lowered.find("application/xhtml") != std::string::npos;
}

}  // namespace render_page_detail

kernel::ToolResult render_page(std::optional<std::string_view> content_type, std::uint16_t status,
                               std::string_view url, std::string_view body, bool body_truncated,
                               bool markdown, std::optional<std::size_t> char_cap) {
    using render_page_detail::declares_html;
    using render_page_detail::page_error;
    if (status < 200 || status > 299) return page_error(fmt::format("web_fetch: HTTP {} from {}", status, url));
    if (body.empty()) return page_error(fmt::format("web_fetch: empty response from {}", url));

    std::string text = decode_page(content_type, body);
    // The body is sniffed only when no type was sent. A declared "text/plain" page that starts
    // with '<' is therefore returned as it stands.
    const bool html = declares_html(content_type) ||
                      (!content_type && quorvel::text::trim_start(text).starts_with('<'));
    if (html) {
        const HtmlTree tree(text);
        if (!tree.document())
            return page_error(fmt::format("web_fetch: page at {} is too deeply nested to render", url));
        // Rendering finishes before the assignment replaces `text`, the string the tree was parsed
        // from.
        text = markdown ? render_markdown(*tree.document()) : render_text(*tree.document());
    }
    // The cap counts Unicode scalars, not bytes, so a character is not split. The notice comes on
    // top of the cap: with a cap of 100 and 250 scalars, the first 100 are kept and "[Truncated at
    // 100 chars, 250 total]" follows.
    if (char_cap) {
        const std::size_t total = utf8::scalar_count(text);
        if (total > *char_cap)
            text = fmt::format("{}\n\n[Truncated at {} chars, {} total]", utf8::truncate_scalars(text, *char_cap),
                               *char_cap, total);
    }
    if (quorvel::text::trim(text).empty())
        return page_error(fmt::format(
            "web_fetch: page fetched but no readable text at {}.\n\nHint: If this page belongs to a specific "
            "platform (e.g. Daskel/GitHub issues, documentation databases, API specs), check if there is a "
            "dedicated skill listed under AVAILABLE SKILLS in the system prompt that can fetch it via API.",
            url));
    // The body notice is added after the cap, so the cap cannot cut it off. Its 2097152 is
    // kMaxBodyBytes (2 * 1024 * 1024) written out, and the two have to change together.
    return tools::tool_output(
        fmt::format("Content from {}:\n\n{}{}", url, text,
                    body_truncated ? "\n\n[Response exceeded 2097152 bytes — truncated before text extraction]" : ""),
        /*is_error=*/false);
}

}  // namespace quorvel::capabilities::web::web_fetch
