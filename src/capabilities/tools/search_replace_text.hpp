// The text half of search_replace: literal replacement with line-ending adaptation, and regular
// expression replacement with `$1`, `$name`, `${name}` and `$$` expansion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace quorvel::capabilities::tools {

struct Replaced {
    std::string text;
    std::uint64_t count = 0;
};

// Every non-overlapping occurrence of `search` (not empty) replaced. When there is none, both
// texts are brought to the file's line endings (CRLF when it holds one anywhere) and tried again.
// None when nothing occurs either way.
std::optional<Replaced> replace_literal(std::string_view text, std::string_view search, std::string_view replace);

// Every non-overlapping, non-empty match replaced by `replace` with its group references
// expanded; empty matches are passed over, so a pattern like `x*` or `^` changes nothing by
// itself. None when nothing non-empty matched.
std::optional<Replaced> replace_regex(std::string_view text, const re2::RE2& regex, std::string_view replace);

}  // namespace quorvel::capabilities::tools
