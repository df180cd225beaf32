// Reading web_fetch arguments through the shared tool-argument reader.
#include "capabilities/web/fetch_args.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "capabilities/web/render_page.hpp"

namespace quorvel::capabilities::web::web_fetch {

// Turns the raw argument text into Args, then answers what they ask for. A parse or type error
// returns early through QV_TRY, while the two helpers cannot fail.
Result<Args> read_fetch_args(std::string_view text) {
    namespace ta = tools::tool_args;
    const ta::Json value = QV_TRY(ta::parse(text));
    const ta::RecordReader r = QV_TRY(ta::RecordReader::open(value, "Args", {"url", "max_chars", "format"}, 1));
    Args args;
    args.url = QV_TRY(r.string("url"));
    args.max_chars = QV_TRY(r.opt_u64("max_chars"));
    args.format = QV_TRY(r.opt_string("format"));
    return args;
}

std::optional<std::size_t> effective_char_cap(const Args& args) {
    if (!args.max_chars) return std::nullopt;
    // Clamped while still 64 bits wide, so narrowing to size_t cannot wrap a huge request into a
    // small one. Zero stays zero and differs from absent.
    return static_cast<std::size_t>(std::min<std::uint64_t>(*args.max_chars, kMaxCharCap));
}

// Any other format, or none, quietly means no markdown.
bool wants_markdown(const Args& args) {
    if (!args.format) return false;
    const std::string format = text::ascii_lower(text::trim(*args.format));
    return format == "markdown" || format == "md";
}

}  // namespace quorvel::capabilities::web::web_fetch
