// Turns a downloaded web page into the tool result the model reads: charset, HTML to text or
// Markdown, the character cap and the result line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kernel/tool_result.hpp"

namespace quorvel::capabilities::web::web_fetch {

// The largest character cap a caller may ask for.
inline constexpr std::size_t kMaxCharCap = 50'000;
// The body cap of a fetch; named in the suffix of a truncated page.
inline constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;

// `content_type` is the response's Content-Type value (none when absent), `url` the final URL
// after redirects, `body` at most kMaxBodyBytes, `body_truncated` set when the body was cut there.
kernel::ToolResult render_page(std::optional<std::string_view> content_type, std::uint16_t status,
                               std::string_view url, std::string_view body, bool body_truncated,
                               bool markdown, std::optional<std::size_t> char_cap);

}  // namespace quorvel::capabilities::web::web_fetch
