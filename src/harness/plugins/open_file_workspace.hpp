// The `tool-open-file-workspace` row's test: an `open_file` target that needs no approval.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorvel::harness::open_file_workspace {

// An http(s) address, or a regular file inside the working directory (links followed) that is not
// executable and not a `.desktop` launcher: opening either runs nothing. Touches the disk.
bool target_needs_no_approval(std::string_view arguments, const std::filesystem::path& working_dir);

}  // namespace quorvel::harness::open_file_workspace
