// Opening memory files and their directories without following symbolic links below a scope root.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "capabilities/memory/store.hpp"

namespace quorvel::capabilities::memory::confined {

// The directory holding the file, every component below the root opened without following
// links. Without `create` a missing directory gives an empty descriptor; with it, missing
// directories are made (0700 for private files).
Result<UniqueFd> open_parent(const MemoryFile& file, bool create);

// The file inside `dir`, for reading; an empty descriptor when missing. A link, directory or
// other non-regular file is refused with `not_regular`.
Result<UniqueFd> open_in(int dir, std::string_view name, std::string_view not_regular);

// Everything the descriptor still has to give, refusing more than `limit` bytes with `too_big`.
Result<std::string> read_all(int fd, std::size_t limit, std::string_view too_big);

// Creates `name` in `dir` with `content` unless it exists (then left alone).
Result<void> create_once(int dir, std::string_view name, std::string_view content, mode_t mode);

inline mode_t file_mode(const MemoryFile& file) { return file.private_files ? 0600 : 0666; }
inline mode_t dir_mode(const MemoryFile& file) { return file.private_files ? 0700 : 0777; }

Error os_error(std::string_view what, int err);

}  // namespace quorvel::capabilities::memory::confined
