// How every file tool shows a path: lossy text, no extended-length prefix, forward slashes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::capabilities::tools {

std::string display_path_text(std::string_view text);
std::string display_path(const std::filesystem::path& path);

}  // namespace quorvel::capabilities::tools
