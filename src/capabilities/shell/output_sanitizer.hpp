// Terminal output cleaned into plain text: escape sequences and control characters removed, each
// self-redrawing progress line reduced to its final state.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::capabilities::shell::background {

// Invalid UTF-8 becomes U+FFFD; tabs and line feeds stay.
std::string sanitize_output(std::string_view text);

}  // namespace quorvel::capabilities::shell::background
