// Looking a program up on a PATH value, trusting only absolute entries.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::platform {

// The absolute entries of a PATH value, in order. Empty and relative entries are dropped: they
// resolve against the current folder, so a program planted in the project would be found first.
std::vector<std::filesystem::path> absolute_path_entries(std::string_view path_value);

// An existing regular file the user may execute.
bool is_executable_file(const std::filesystem::path& candidate);

// `name` in the first absolute PATH entry that holds it as an executable file.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_value);
// find_in_path, also passing over every entry inside `untrusted` (a project tree whose programs
// must not be picked up by name).
std::optional<std::filesystem::path> find_in_path_outside(std::string_view name, std::string_view path_value,
                                                          const std::filesystem::path& untrusted);

}  // namespace quorvel::platform
