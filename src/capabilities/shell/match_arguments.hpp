// The texts permission-rule patterns are matched against for one tool call: the command of a
// shell call, or the call's path-like values resolved against the working directory, each with
// both separator styles.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorvel::capabilities::shell::permission_rules {

// Empty when the argument text is not JSON.
std::vector<std::string> match_arguments(std::string_view tool, std::string_view arguments,
                                         const std::filesystem::path& cwd);
std::vector<std::string> match_arguments_of(std::string_view tool, const nlohmann::ordered_json& arguments,
                                            const std::filesystem::path& cwd);

// `path` then `file_path` of every object in the `files` list (multi-file edits).
std::vector<std::string> listed_file_paths(const nlohmann::ordered_json& arguments);

}  // namespace quorvel::capabilities::shell::permission_rules
