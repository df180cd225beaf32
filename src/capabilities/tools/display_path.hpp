// How every file tool shows a path: lossy text, no extended-length prefix, forward slashes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::capabilities::tools {

std::string display_path_text(std::string_view text);
std::string display_path(const std::filesystem::path& path);

// `path` relative to `base` when it lies under it (whole components; "" for `base` itself),
// otherwise the whole path; lossy text. Nothing is normalised beyond repeated separators and
// inner "." components.
std::string relative_display(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace quorvel::capabilities::tools
