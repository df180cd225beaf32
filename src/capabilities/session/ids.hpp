// Session ids: the rules an id must meet before it becomes a file stem, and the storage id.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::capabilities::session {

inline constexpr std::size_t kMaxSessionIdBytes = 128;

// InvalidId with the first broken rule's reason.
Result<void> validate_session_id(std::string_view id);

// The id with every '/' replaced by '~': header ids may hold '/', file stems never do.
std::string storage_id(std::string_view id);

}  // namespace quorvel::capabilities::session
