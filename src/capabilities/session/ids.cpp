// Session id rules.
#include "capabilities/session/ids.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/utf8.hpp"
#include "capabilities/session/store_error.hpp"

namespace quorvel::capabilities::session {

namespace {

// The id as an error shows it: at most 128 characters, "…" when cut.
std::string reported_id(std::string_view id) {
    // The limit counts characters here but bytes in validate_session_id: 100 three-byte characters
    // are refused as 300 bytes, yet shown whole without the ellipsis.
    std::string_view cut = utf8::truncate_scalars(id, kMaxSessionIdBytes);
    std::string out(cut);
    if (id.size() > cut.size()) out += "\u2026";
    return out;
}

bool has_reserved_character(std::string_view id) {
    static constexpr std::string_view kReserved = "\"*:<>?|";
    while (!id.empty()) {
        const utf8::Decoded d = utf8::decode(id);
        // Malformed UTF-8 counts as reserved, so an id that passes is valid UTF-8. The range tests
        // below work on decoded characters, so a continuation byte such as 0x80 is not mistaken
        // for a control character.
        if (!d.valid) return true;
        const char32_t c = d.scalar;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
        // The ASCII guard must come before the cast, which would otherwise cut U+012A down to 0x2A
        // and refuse it as '*'.
        if (c < 0x80 && kReserved.find(static_cast<char>(c)) != std::string_view::npos) return true;
        id.remove_prefix(d.length);
    }
    return false;
}

bool is_device_name(std::string_view id) {
    // Only the part before the first dot counts, since Windows reserves these names with an
    // extension too: "nul.tar.gz" gives "NUL". Without a dot the whole id is the stem.
    std::string stem(id.substr(0, id.find('.')));
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (std::string_view name : {"CON", "PRN", "AUX", "NUL"}) {
        if (stem == name) return true;
    }
    // The digit runs from 1 to 9, so "com1" is refused while "com0" and "com10" pass.
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
           stem[3] <= '9';
}

}  // namespace

// The order of the branches matters: the empty test protects the later id.back() calls, and the
// length test bounds the character scan.
Result<void> validate_session_id(std::string_view id) {
    const char* reason = nullptr;
    if (id.empty()) {
        reason = "must not be empty";
    } else if (id.size() > kMaxSessionIdBytes) {
        reason = "exceeds the maximum byte length";
    } else if (id == "." || id == "..") {
        reason = "dot path components are not allowed";
    } else if (id.find_first_of("/\\") != std::string_view::npos) {
        reason = "path separators and absolute paths are not allowed";
    } else if (has_reserved_character(id)) {
        reason = "contains a control or filesystem-reserved character";
    } else if (id.back() == '.' || id.back() == ' ') {
        reason = "must not end with a dot or space";
    } else if (is_device_name(id)) {
        reason = "is a reserved Windows device name";
    }
    if (!reason) return ok();
    return invalid_id(reported_id(id), reason);
}

// Applies none of the other id rules; validate_session_id refuses '/', so a header id holding one
// has to be converted before it can pass.
std::string storage_id(std::string_view id) {
    std::string out(id);
    std::replace(out.begin(), out.end(), '/', '~');
    return out;
}

}  // namespace quorvel::capabilities::session
