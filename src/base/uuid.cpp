// Random UUIDs from libuuid.
#include "base/uuid.hpp"

#include <uuid/uuid.h>

namespace quorvel {

// Wraps libuuid to make and normalise identifiers, cutting 36 characters from a 37-byte buffer.
std::string new_uuid_v4() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    return std::string(text, 36);
}

std::optional<std::string> parse_uuid(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    // uuid_parse reads a C string, and a string_view need not end in a null.
    const std::string terminated(text);
    uuid_t raw;
    if (uuid_parse(terminated.c_str(), raw) != 0) return std::nullopt;
    char canonical[37];
    uuid_unparse_lower(raw, canonical);
    return std::string(canonical, 36);
}

}  // namespace quorvel
