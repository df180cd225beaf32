// A project's own overrides of the search settings, read from `search.toml` in its data directory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "config/tools.hpp"

namespace quorvel::config {

inline constexpr std::string_view kProjectSearchFile = "search.toml";
inline constexpr std::size_t kProjectSearchLimit = 65536;

// `configured` with the keys that `<working_dir>/<project_dir_name>/search.toml` sets replaced.
// A missing file leaves the settings as they are; any other fault is an error naming the file.
Result<SearchToolConfig> project_search_settings(const SearchToolConfig& configured,
                                                 const std::filesystem::path& working_dir,
                                                 std::string_view project_dir_name);

}  // namespace quorvel::config
