// Random identifiers in the usual 36-character text form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// A random (version 4) UUID, lower-case, hyphenated.
std::string new_uuid_v4();

// The canonical lower-case form of a 36-character UUID text; none when it is not one.
std::optional<std::string> parse_uuid(std::string_view text);

}  // namespace quorvel
