// A one-line preview of a text for progress lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::cli {

// Line feeds become spaces; past `limit` characters (code points) the first `limit` are kept and
// "..." is added. Invalid UTF-8 counts byte by byte and is never cut inside a valid sequence.
std::string preview_line(std::string_view text, std::size_t limit);

// The number of characters (code points) of a text; a byte that starts no valid sequence counts as one.
std::size_t char_count(std::string_view text);

}  // namespace quorvel::cli
