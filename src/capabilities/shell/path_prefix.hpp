// Component-wise directory prefixes of paths, without touching the disk.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel::capabilities::shell {

// What is left of `path` after the components of `dir`; none when `path` does not lie under it
// (an equal path leaves an empty remainder).
std::optional<std::filesystem::path> strip_dir_prefix(const std::filesystem::path& path,
                                                      const std::filesystem::path& dir);
bool is_at_or_under(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace quorvel::capabilities::shell
