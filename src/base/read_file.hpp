// Reading a regular file in one call, without blocking on a FIFO or device in its place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

#include "base/result.hpp"

namespace quorvel {

// The file's bytes, at most `max_bytes` of them (the start of a longer file). A directory fails
// with "Is a directory", any other file that is not a regular file (FIFO, socket, device) with
// "not a regular file", each under the path; the file is never read from before that check.
Result<std::string> read_regular_file(const std::filesystem::path& path,
                                      std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace quorvel
