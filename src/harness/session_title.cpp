// Titles: the first prompt, the cleaning every title goes through, and the seam's fill.
#include "harness/session_title.hpp"


#include "base/text.hpp"
#include "base/utf8.hpp"
#include "harness/session.hpp"

namespace quorvel::harness {

namespace title {

bool is_quote(char32_t c) {
    switch (c) {
        case U'"': case U'\'': case U'`': case U'\u201C': case U'\u201D': case U'\u300C': case U'\u300D':
            return true;
        default:
            return false;
    }
}

}  // namespace title

namespace session_title {

namespace cleaning_detail {

bool is_trailing_mark(char32_t c) {
    switch (c) {
        case U'.': case U'\u3002': case U',': case U'\uFF0C': case U':': case U'\uFF1A': case U';': case U'\uFF1B':
        case U'!': case U'\uFF01': case U'\u3001':
            return true;
        default:
            return false;
    }
}

// Where the last scalar of `text` (not empty) starts, as a forward decode would have split it:
// a lead byte whose sequence reaches the end, else the last byte alone.
std::size_t last_scalar_start(std::string_view text) {
    const std::size_t size = text.size();
    for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(text[size - back]);
        if ((byte & 0xC0) == 0x80) continue;
        const utf8::Decoded d = utf8::decode(text.substr(size - back));
        return d.valid && d.length == back ? size - back : size - 1;
    }
    return size - 1;
}

// `text` without the scalars `drop` accepts at its start (when `front`) and at its end. Only the
// scalars dropped are decoded, so a long text costs no more than a short one.
template <typename Drop>
std::string_view strip_scalars(std::string_view text, Drop drop, bool front) {
    if (front)
        while (!text.empty()) {
            const utf8::Decoded d = utf8::decode(text);
            if (!drop(d.scalar)) break;
            text.remove_prefix(d.length);
        }
    while (!text.empty()) {
        const std::size_t at = last_scalar_start(text);
        if (!drop(utf8::decode(text.substr(at)).scalar)) break;
        text.remove_suffix(text.size() - at);
    }
    return text;
}

std::string_view first_filled_line(std::string_view text) {
    while (true) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = quorvel::text::trim(line);
        if (!line.empty() || nl == std::string_view::npos) return line;
        text.remove_prefix(nl + 1);
    }
}

// The first `max_words` words joined by one space; decoding stops once they are found.
std::string first_words(std::string_view text, std::uint64_t max_words) {
    std::string joined;
    std::uint64_t words = 0;
    std::size_t at = 0;
    const auto scalar_at = [&text](std::size_t i) { return utf8::decode(text.substr(i)); };
    while (at < text.size() && words < max_words) {
        utf8::Decoded d{};
        while (at < text.size() && quorvel::text::is_unicode_space((d = scalar_at(at)).scalar)) at += d.length;
        if (at == text.size()) break;
        const std::size_t from = at;
        while (at < text.size() && !quorvel::text::is_unicode_space((d = scalar_at(at)).scalar)) at += d.length;
        if (words++) joined += ' ';
        joined += text.substr(from, at - from);
    }
    return joined;
}

}  // namespace cleaning_detail

namespace cd = cleaning_detail;

std::optional<std::string> first_prompt(const Session& session) { return session::first_user_text(session); }

std::optional<std::string> clean_title(std::string_view text, std::uint64_t max_words, std::uint64_t max_bytes) {
    const std::string_view line = cd::first_filled_line(text);
    if (line.empty()) return std::nullopt;
    const std::string_view unquoted = cd::strip_scalars(line, title::is_quote, /*front=*/true);
    std::string joined = cd::first_words(unquoted, max_words);
    // A quarter of the byte limit in characters can never exceed the limit, whatever the script.
    if (joined.size() > max_bytes) joined = std::string(utf8::truncate_scalars(joined, max_bytes / 4));
    const std::string_view cut = quorvel::text::trim(cd::strip_scalars(joined, cd::is_trailing_mark, /*front=*/false));
    if (cut.empty()) return std::nullopt;
    return std::string(cut);
}

}  // namespace session_title

namespace service {

Result<void> fill_session_title(const plexus::Context& ctx, std::shared_ptr<plexus::SessionTitle> titler) {
    auto filled = plexus::service::fill<plexus::seams::SessionTitleSeam>(ctx, std::move(titler));
    if (!filled) return std::move(filled).error();
    return {};
}

}  // namespace service

}  // namespace quorvel::harness
