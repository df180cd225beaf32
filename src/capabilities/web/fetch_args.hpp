// The arguments of a web_fetch call, and the cap and rendering they ask for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::capabilities::web::web_fetch {

struct Args {
    std::string url;
    std::optional<std::uint64_t> max_chars;
    std::optional<std::string> format;
};

// An object (unknown keys ignored) or an array of url, max_chars, format.
Result<Args> read_fetch_args(std::string_view text);

// max_chars clamped to 50,000; none when absent.
std::optional<std::size_t> effective_char_cap(const Args& args);
// `format`, trimmed and lower-cased, is "markdown" or "md".
bool wants_markdown(const Args& args);

}  // namespace quorvel::capabilities::web::web_fetch
