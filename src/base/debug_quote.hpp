// A text in double quotes with quotes, backslashes and control characters escaped, as error and
// log messages show values ("a\"b\n\u{1b}"), and the same escaping without the quoting for text
// shown as it stands (a line of a file in an error).
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

std::string debug_quoted(std::string_view text);

// `text` safe to print on a terminal: C0 and C1 control characters, DEL, and the bidirectional
// overrides, isolates and marks become \u{..} (\n, \r, \t and \0 their short forms), bytes that
// are not UTF-8 become \x.. each; everything else, quotes and backslashes included, is kept.
std::string escape_controls(std::string_view text);

// A word read from a file as an error message shows it: its first `max_scalars` characters with
// `escape_controls`, and "\u2026" when it was cut.
std::string shown_excerpt(std::string_view text, std::size_t max_scalars = 64);

}  // namespace quorvel
