// Session files replaced whole: a temporary sibling ".{name}.{pid}.{n}.tmp", synced and renamed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::capabilities::session {

// The temporary name for the `counter`-th write of process `pid` (exposed for tests).
std::string atomic_temp_name(const std::filesystem::path& target, long pid, std::uint64_t counter);

// Creates missing folders (0700), refuses a link or folder in the target's place, writes a 0600
// temporary file and renames it over the target. A failure leaves the target as it was.
Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes);

}  // namespace quorvel::capabilities::session
