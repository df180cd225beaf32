// Paths a shell command must not be granted to write: system folders, the user data directory,
// the home's key and shell start-up files, and key and certificate files anywhere.
#pragma once

#include <filesystem>

namespace quorvel::capabilities::shell::permission_rules {

bool is_protected_path(const std::filesystem::path& user_data_dir, const std::filesystem::path& path);

}  // namespace quorvel::capabilities::shell::permission_rules
