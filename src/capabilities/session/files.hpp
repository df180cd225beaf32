// Session files on disk: the regular-file checks, opening without following links, I/O errors
// as store errors and the bounded whole-file read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace quorvel::capabilities::session {

inline constexpr std::string_view kNotRegularReason =
    "expected a regular file; symlinks and special files are rejected";
inline constexpr std::string_view kOpenedNotRegularReason = "opened object is not a regular file";

// NotFound for a missing file, Io with the failure as its source otherwise.
Error io_error(const std::filesystem::path& path, int code);
Error io_error(const std::filesystem::path& path, const Error& failure);

// Success when the path is missing or a regular file; links, folders and FIFOs are UnsafeFile.
// The entry itself is examined: links are not followed.
Result<void> ensure_regular_file(const std::filesystem::path& path);
// The length of an existing regular file; NotFound when missing.
Result<std::uint64_t> regular_file_len(const std::filesystem::path& path);
// Read-only, without following a link and without blocking on a FIFO; the opened object must
// be a regular file.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path);
// An existing regular file opened for writing: not created, not truncated, links not followed.
Result<UniqueFd> open_shared_write(const std::filesystem::path& path);
// Opened for reading and appending, created (0600) when missing; links not followed, the opened
// object must be a regular file.
Result<UniqueFd> open_append(const std::filesystem::path& path);

// The whole file, refused with TooLarge (kind, limit) before reading when it is longer, and
// again when it grew while being read.
Result<std::string> read_file_limited(const std::filesystem::path& path, std::string_view kind,
                                      std::uint64_t limit);

// Creates a session folder and its missing parents, 0700 each.
Result<void> create_session_dirs(const std::filesystem::path& dir);

}  // namespace quorvel::capabilities::session
