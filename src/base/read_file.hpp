// Reading a whole regular file in one call, without blocking on a FIFO or device in its place.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace quorvel {

// The file's bytes. A directory fails with "Is a directory", any
// other file that is not a regular file (FIFO, socket, device) with "not a regular file", each
// under the path; the file is never read from before that check.
Result<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace quorvel
