// The page result: status and emptiness checks, decoding, rendering, cap and result line.
#include "capabilities/web/render_page.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace quorvel::capabilities::web::web_fetch {

kernel::ToolResult render_page(std::optional<std::string_view> /*content_type*/, std::uint16_t status,
                               std::string_view url, std::string_view body, bool body_truncated,
                               bool /*markdown*/, std::optional<std::size_t> /*char_cap*/) {
    kernel::ToolResult result;
    if (status < 200 || status > 299) {
        result.output = fmt::format("web_fetch: HTTP {} from {}", status, url);
        result.is_error = true;
        return result;
    }
    if (body.empty()) {
        result.output = fmt::format("web_fetch: empty response from {}", url);
        result.is_error = true;
        return result;
    }
    const std::string text = utf8::decode_lossy(body);
    result.output = fmt::format("Content from {}:\n\n{}{}", url, text,
                                body_truncated ? "\n\n[Response exceeded 2097152 bytes — truncated before text extraction]"
                                               : "");
    return result;
}

}  // namespace quorvel::capabilities::web::web_fetch
