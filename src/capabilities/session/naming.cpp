// Session naming rules and the finished-turn metadata update.
#include "capabilities/session/naming.hpp"

#include <algorithm>
#include <limits>

#include "base/utf8.hpp"
#include "base/text.hpp"

namespace quorvel::capabilities::session {

namespace detail_naming {

// Decides when a session's name may be replaced, derives a new one from the conversation and folds
// a finished turn into the metadata. apply_turn_to_meta first calls derive_session_name, which
// changes nothing unless the present name is a placeholder, then scans the messages for the first
// usable user text. That text goes through strip_image_markers as a view and becomes an owned
// string in name_from_line. The only state changed is the SessionMeta passed in.
constexpr std::string_view kGeneratedPrefix = "session-";
constexpr std::string_view kImageMarker = "[Image #";
constexpr std::string_view kReminderOpen = "<system-reminder>";
constexpr std::string_view kReminderClose = "</system-reminder>";

// True for empty text as well, so callers test for emptiness or a minimum length themselves.
bool all_ascii_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// At most `limit` characters of the first line, control characters as spaces.
std::string name_from_line(std::string_view text, std::size_t limit) {
    std::string_view line = text.substr(0, text.find('\n'));
    // The sizes differ only when a newline was found, so this drops the carriage return of a CRLF
    // ending and no other.
    if (line.size() != text.size() && line.ends_with('\r')) line.remove_suffix(1);
    std::string out;
    // The limit counts decoded characters, not bytes, so a multibyte character is never cut in
    // half.
    for (std::size_t chars = 0; !line.empty() && chars < limit; ++chars) {
        const utf8::Decoded d = utf8::decode(line);
        const char32_t c = d.valid ? d.scalar : U'\uFFFD';
        utf8::append(out, c < 0x20 || (c >= 0x7f && c <= 0x9f) ? U' ' : c);
        line.remove_prefix(d.length);
    }
    return std::string(text::trim(out));
}

}  // namespace detail_naming

std::string_view strip_image_markers(std::string_view text) {
    using namespace detail_naming;
    for (;;) {
        text = text::trim_start(text);
        if (!text.starts_with(kImageMarker)) return text;
        const std::size_t close = text.find(']', kImageMarker.size());
        if (close == std::string_view::npos) return text;
        // For "[Image #12] fix" the marker is 8 bytes and the bracket sits at 10, giving "12"; the
        // next pass trims the rest to "fix".
        const std::string_view digits = text.substr(kImageMarker.size(), close - kImageMarker.size());
        if (digits.empty() || !all_ascii_digits(digits)) return text;
        text.remove_prefix(close + 1);
    }
}

bool is_placeholder_name(std::string_view name, std::string_view id) {
    using namespace detail_naming;
    name = text::trim_start(name);
    if (name.starts_with(kGeneratedPrefix)) {
        const std::string_view rest = name.substr(kGeneratedPrefix.size());
        // The minimum of ten digits keeps a chosen name such as "session-2" from counting as
        // generated, unless "2" is the session's id.
        if (rest == id || (rest.size() >= 10 && all_ascii_digits(rest))) return true;
    }
    if (name == "default") return true;
    // Leading blanks are already gone, so a difference means a marker was removed. An empty name
    // compares equal and is not a placeholder.
    return strip_image_markers(name) != name;
}

bool is_system_reminder(std::string_view text) {
    using namespace detail_naming;
    text = text::trim(text);
    return text.starts_with(kReminderOpen) && text.ends_with(kReminderClose);
}

void derive_session_name(SessionMeta& meta, const std::vector<kernel::Message>& messages) {
    if (meta.user_renamed || meta.ai_named || !is_placeholder_name(meta.name, meta.id)) return;
    for (const kernel::Message& m : messages) {
        if (m.role != kernel::Role::User || m.synthetic || is_system_reminder(m.text)) continue;
        const std::string_view text = strip_image_markers(text::trim(m.text));
        // A message holding only image markers gives no name, so the search goes on to the next
        // one.
        if (text.empty()) continue;
        std::string name = detail_naming::name_from_line(text, kDerivedNameChars);
        // The first message with text settles the matter: if its first line trims to nothing, the
        // old name stays and later messages are not tried.
        if (!name.empty()) meta.name = std::move(name);
        return;
    }
}

void apply_turn_to_meta(SessionMeta& meta, const std::vector<kernel::Message>& messages, std::int64_t now_ms,
                        std::uint64_t message_count, TurnFigures turn) {
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    derive_session_name(meta, messages);
    meta.updated_at = now_ms;
    if (meta.turn_count < kMax) ++meta.turn_count;
    // Clamping before the cast matters: a count of 2^32 would otherwise wrap to 0.
    meta.message_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(message_count, kMax));
    refresh_turn_stats(meta, message_count, turn);
}

}  // namespace quorvel::capabilities::session
