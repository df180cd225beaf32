#include "capabilities/session/shorten_event.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "config/unicode_case.hpp"
#include "kernel/anchored_summary.hpp"

namespace quorvel::capabilities::session::events {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kQueryLeadChars = 2000;

// The bytes of `text` from scalar `first`, at most `count` scalars.
std::string scalar_window(std::string_view text, std::size_t first, std::size_t count) {
    const std::size_t skip = utf8::truncate_scalars(text, first).size();
    return std::string(utf8::truncate_scalars(text.substr(skip), count));
}

// The scalar index of the first occurrence of `query` in `text`, both lower-cased; none when absent.
std::optional<std::size_t> lowered_occurrence(std::string_view text, std::string_view query) {
    const std::string haystack = config::unicode_lower(text);
    const std::size_t at = haystack.find(config::unicode_lower(query));
    if (at == std::string::npos) return std::nullopt;
    return utf8::scalar_count(std::string_view(haystack).substr(0, at));
}

void shorten_text(const std::string& key, Json& value, std::optional<std::string_view> query, bool& shortened) {
    const std::string& text = value.get_ref<const std::string&>();
    const std::size_t chars = utf8::scalar_count(text);
    if (chars <= kShortenedTextChars) return;
    std::optional<std::size_t> hit;
    if (query && !query->empty()) hit = lowered_occurrence(text, *query);
    std::string cut;
    if (hit) cut = scalar_window(text, *hit > kQueryLeadChars ? *hit - kQueryLeadChars : 0, kShortenedTextChars);
    else if (key == "summary" || std::string_view(text).starts_with(kernel::compaction::kAnchorMarker))
        cut = scalar_window(text, 0, kShortenedTextChars);
    else cut = scalar_window(text, chars - kShortenedTextChars, kShortenedTextChars);
    value = std::move(cut);
    shortened = true;
}

void shorten_member(const std::string& key, Json& value, std::optional<std::string_view> query, bool& shortened) {
    if (key == "reasoning" || key == "reasoning_blocks" || key == "images") {
        value = value.is_array() ? Json::array() : Json("");
    } else if (key == "arguments" && value.is_string()) {
        value = "{}";
    } else if ((key == "text" || key == "content" || key == "summary") && value.is_string()) {
        shorten_text(key, value, query, shortened);
    } else {
        shorten_event(value, query, shortened);
    }
}

}  // namespace

void shorten_event(Json& value, std::optional<std::string_view> query, bool& shortened) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) shorten_member(it.key(), it.value(), query, shortened);
    } else if (value.is_array()) {
        for (Json& item : value) shorten_event(item, query, shortened);
    }
}

}  // namespace quorvel::capabilities::session::events
