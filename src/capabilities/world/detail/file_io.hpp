// Blocking file reads and replacing writes of the local world.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "capabilities/world/world_error.hpp"

namespace quorvel::capabilities::world::detail {

// The whole of a regular file; NotFound, IsDirectory or Io ("... is not a regular file") first.
WorldResult<std::string> read_file_bytes(const std::filesystem::path& resolved);

// Creates missing parents, then replaces the file atomically: a temporary file beside it renamed
// over it, so a failed write leaves the old content. A link is written through to its target and
// an existing file keeps its permission bits.
WorldResult<void> replace_file(const std::filesystem::path& resolved, std::string_view bytes);

WorldResult<void> make_directories(const std::filesystem::path& dir);

}  // namespace quorvel::capabilities::world::detail
