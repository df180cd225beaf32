// Scanning a message for session references.
#include "capabilities/session/reference.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace quorvel::capabilities::session::reference {

namespace {

bool reference_is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool reference_id_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// The "@[" at `at` starts the text or follows a white-space character.
bool reference_may_start(std::string_view text, std::size_t at) {
    if (at == 0) return true;
    // Step back to the start of the character before.
    std::size_t begin = at - 1;
    while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    const utf8::Decoded before = utf8::decode(text.substr(begin, at - begin));
    return before.valid && text::is_unicode_space(before.scalar);
}

}  // namespace

bool is_valid_identity(std::string_view project_bucket, std::string_view session_id) {
    return project_bucket.size() == 16 && std::all_of(project_bucket.begin(), project_bucket.end(), reference_is_hex) &&
           !session_id.empty() && session_id.size() <= 128 &&
           std::all_of(session_id.begin(), session_id.end(), reference_id_char);
}

std::variant<ParsedReferences, std::string> parse_references(std::string_view text) {
    constexpr std::string_view kMarker = "](quorvel-session:";
    ParsedReferences parsed;
    std::size_t from = 0;
    // The first "]" at or after the last place searched: reused while it lies ahead, so a text of
    // many "@[" without a reference is read once, not once per "@[".
    std::size_t close = 0;
    while (true) {
        const std::size_t open = text.find("@[", from);
        if (open == std::string_view::npos) break;
        from = open + 2;
        if (!reference_may_start(text, open)) continue;
        if (close != std::string_view::npos && close < open + 2) close = text.find(']', open + 2);
        if (close == std::string_view::npos) break;  // no "]" follows, so no reference does
        if (text.substr(close, kMarker.size()) != kMarker) continue;
        const std::size_t identity_start = close + kMarker.size();
        const std::size_t end = text.find(')', identity_start);
        if (end == std::string_view::npos) return std::string(kUnfinished);
        const std::string_view identity = text.substr(identity_start, end - identity_start);
        const std::size_t slash = identity.find('/');
        if (slash == std::string_view::npos) return std::string(kInvalidIdentity);
        SessionReference reference{std::string(identity.substr(0, slash)), std::string(identity.substr(slash + 1))};
        if (!is_valid_identity(reference.project_bucket, reference.session_id)) return std::string(kInvalidIdentity);
        parsed.spans.push_back(Span{open, end + 1});
        if (std::find(parsed.references.begin(), parsed.references.end(), reference) == parsed.references.end()) {
            parsed.references.push_back(std::move(reference));
            if (parsed.references.size() > kMaxReferences)
                return "At most " + std::to_string(kMaxReferences) + " session references per message";
        }
        from = end + 1;
    }
    return parsed;
}

}  // namespace quorvel::capabilities::session::reference
