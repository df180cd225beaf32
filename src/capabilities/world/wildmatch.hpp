// Git's wildcard matching: `*` and `?` stop at "/", `**` crosses directories, `[...]` classes.
#pragma once

#include <string_view>

namespace quorvel::capabilities::world {

// Matches the whole of `text` against `pattern` as git matches ignore patterns with WM_PATHNAME.
bool wildmatch(std::string_view pattern, std::string_view text);

}  // namespace quorvel::capabilities::world
