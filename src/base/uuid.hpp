// Random identifiers in the usual 36-character text form.
#pragma once

#include <string>

namespace quorvel {

// A random (version 4) UUID, lower-case, hyphenated.
std::string new_uuid_v4();

}  // namespace quorvel
