// How tools turn a path argument into a path: "~" is the home directory, absolute paths stay,
// anything else joins the base directory. No disk access.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::capabilities::tools {

// The text after a leading "~", "~/" or "~\"; none for any other text.
std::optional<std::string_view> strip_home_prefix(std::string_view path);
// HOME; none when unset or empty.
std::optional<std::filesystem::path> home_dir();
std::optional<std::filesystem::path> expand_home(std::string_view path);
// The platform's test, a drive letter with ":\" or ":/", or a leading "\\".
bool is_absolute_path(std::string_view path);
// A path this system calls absolute stays as given; drive and UNC texts join the base like
// relative ones, as they name nothing here.
std::filesystem::path resolve_tool_path(std::string_view path, const std::filesystem::path& base);
// Each path argument that is not blank, resolved against `base` and shown as (lossy) text.
std::vector<std::string> resolved_path_list(const std::vector<std::string>& paths, const std::filesystem::path& base);

}  // namespace quorvel::capabilities::tools
