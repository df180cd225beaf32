// Titles: the first prompt, the cleaning every title goes through, and the seam's fill.
#include "harness/session_title.hpp"

#include <algorithm>
#include <vector>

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

// The scalars of `text` with the byte offset each starts at; the last offset is the text's size.
struct Scalars {
    std::vector<char32_t> values;
    std::vector<std::size_t> starts;
};

Scalars scalars_of(std::string_view text) {
    Scalars out;
    std::size_t at = 0;
    while (at < text.size()) {
        const utf8::Decoded d = utf8::decode(text.substr(at));
        out.values.push_back(d.scalar);
        out.starts.push_back(at);
        at += d.length;
    }
    out.starts.push_back(text.size());
    return out;
}

// `text` without the scalars `drop` accepts at its start (when `front`) and at its end.
template <typename Drop>
std::string_view strip_scalars(std::string_view text, Drop drop, bool front) {
    const Scalars s = scalars_of(text);
    std::size_t first = 0;
    std::size_t last = s.values.size();
    if (front)
        while (first < last && drop(s.values[first])) ++first;
    while (last > first && drop(s.values[last - 1])) --last;
    return text.substr(s.starts[first], s.starts[last] - s.starts[first]);
}

std::string_view first_filled_line(std::string_view text) {
    while (true) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = text::trim(line);
        if (!line.empty() || nl == std::string_view::npos) return line;
        text.remove_prefix(nl + 1);
    }
}

std::string first_words(std::string_view text, std::uint64_t max_words) {
    const Scalars s = scalars_of(text);
    std::string joined;
    std::uint64_t words = 0;
    std::size_t i = 0;
    while (i < s.values.size() && words < max_words) {
        while (i < s.values.size() && text::is_unicode_space(s.values[i])) ++i;
        if (i == s.values.size()) break;
        const std::size_t from = i;
        while (i < s.values.size() && !text::is_unicode_space(s.values[i])) ++i;
        if (words++) joined += ' ';
        joined += text.substr(s.starts[from], s.starts[i] - s.starts[from]);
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
    const std::string_view cut = text::trim(cd::strip_scalars(joined, cd::is_trailing_mark, /*front=*/false));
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
