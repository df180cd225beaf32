/*
 * Strips a stored event's JSON tree in place by walking it recursively. Objects hand each member
 * to a step that, by key, blanks it, cuts its text or walks into it; arrays walk their items. A
 * long text keeps the stretch around the query hit if there is one, otherwise its start or its
 * end, depending on its key and first characters. The flag is raised but not cleared along the
 * way, so it must be false on entry to tell anything about this event.
 */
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
    // Turns a scalar count into a byte offset, so that the substr below starts on a character
    // boundary.
    const std::size_t skip = utf8::truncate_scalars(text, first).size();
    return std::string(utf8::truncate_scalars(text.substr(skip), count));
}

// The scalar index in `text` of the first occurrence of `query`, both lower-cased; none when absent.
// Lower-casing may change a character's length ("İ" becomes two), so the hit in the lowered text is
// walked back character by character to the original one it came from.
std::optional<std::size_t> lowered_occurrence(std::string_view text, std::string_view query) {
    const std::string haystack = config::unicode_lower(text);
    const std::size_t at = haystack.find(config::unicode_lower(query));
    if (at == std::string::npos) return std::nullopt;
    std::size_t lowered = 0;
    std::size_t index = 0;
    for (std::size_t pos = 0; pos < text.size(); ++index) {
        const bool ascii = static_cast<unsigned char>(text[pos]) < 0x80;
        const std::size_t length = ascii ? 1 : utf8::decode(text.substr(pos)).length;
        lowered += ascii ? 1 : config::unicode_lower(text.substr(pos, length)).size();
        // The first character whose lowered bytes reach past the hit contains it. For "İx" and
        // query "x" the hit is at byte 3: "İ" brings the sum to 3, which is not past it, "x"
        // brings it to 4, so the index is 1.
        if (lowered > at) return index;
        pos += length;
    }
    return index;
}

void shorten_text(const std::string& key, Json& value, std::optional<std::string_view> query, bool& shortened) {
    const std::string& text = value.get_ref<const std::string&>();
    const std::size_t chars = utf8::scalar_count(text);
    if (chars <= kShortenedTextChars) return;
    std::optional<std::size_t> hit;
    if (query && !query->empty()) hit = lowered_occurrence(text, *query);
    std::string cut;
    // A hit at 5000 starts the window at 3000, one at 1500 starts it at 0. Without a hit, a
    // summary keeps its head, and other text of 10000 characters keeps 2000 to the end.
    if (hit) cut = scalar_window(text, *hit > kQueryLeadChars ? *hit - kQueryLeadChars : 0, kShortenedTextChars);
    else if (key == "summary" || std::string_view(text).starts_with(kernel::compaction::kAnchorMarker))
        cut = scalar_window(text, 0, kShortenedTextChars);
    else cut = scalar_window(text, chars - kShortenedTextChars, kShortenedTextChars);
    // The assignment ends the life of the string `text` refers to, which is why the cut is built
    // as a separate string first.
    value = std::move(cut);
    shortened = true;
}

void shorten_member(const std::string& key, Json& value, std::optional<std::string_view> query, bool& shortened) {
    if (key == "reasoning" || key == "reasoning_blocks" || key == "images") {
        // An array stays an array so the member keeps its shape; other values become an empty
        // string. Neither this nor the blanked arguments raise `shortened`.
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

// Scalars are left as they are, including strings placed directly in an array, since cutting
// depends on a member's key.
void shorten_event(Json& value, std::optional<std::string_view> query, bool& shortened) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) shorten_member(it.key(), it.value(), query, shortened);
    } else if (value.is_array()) {
        for (Json& item : value) shorten_event(item, query, shortened);
    }
}

}  // namespace quorvel::capabilities::session::events
