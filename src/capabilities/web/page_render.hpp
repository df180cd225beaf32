// A parsed page written out for the model: plain text or Markdown.
#pragma once

#include <string>
#include <string_view>

#include "capabilities/web/html_tree.hpp"

namespace quorvel::capabilities::web {

// Appends text from the page with each no-break space read as a space.
void append_page_text(std::string& out, std::string_view text);

// Block elements start a new line; lines are trimmed and blank runs kept to one empty line.
std::string render_text(const GumboNode& document);

// Headings, paragraphs, lists, fenced code, emphasis and links as Markdown, tidied, then focused
// on the one code block when it is most of the page.
std::string render_markdown(const GumboNode& document);

// Trailing white space cut from each line, runs of empty lines kept to one, the whole trimmed.
std::string tidy_markdown(std::string_view text);

// The largest fenced block alone when it spans at least 15 lines and holds at least 55% of the
// bytes; otherwise the text unchanged.
std::string focus_code_block(std::string_view tidied);

}  // namespace quorvel::capabilities::web
