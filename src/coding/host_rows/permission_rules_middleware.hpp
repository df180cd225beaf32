// The tool middleware that enforces the permission rules loaded from configuration and settings files.
#pragma once

#include <filesystem>
#include <memory>

#include "kernel/tool_middleware.hpp"

namespace quorvel::capabilities::shell::permission_rules {
class PermissionRules;
}
namespace quorvel::config {
struct ProductDirs;
}

namespace quorvel::coding::host_rows {

// Denies a call a deny rule covers, lets through one the allow rules cover, and leaves the rest to
// whoever decides next. Relative paths resolve against the call's working directory, else `start_dir`.
kernel::MiddlewareHandle permission_rules_middleware(
    std::shared_ptr<const capabilities::shell::permission_rules::PermissionRules> rules,
    const config::ProductDirs& dirs, std::filesystem::path start_dir);

}  // namespace quorvel::coding::host_rows
