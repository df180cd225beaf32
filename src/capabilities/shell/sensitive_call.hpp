// The whole-call sensitive-path check: the argument text, the path arguments followed through the
// world, and a shell command's operands, `cd` changes and input redirections.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/async/task.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/world/world.hpp"

namespace quorvel::capabilities::shell::sensitive_path {

// The data directory resolved through the world, once per top-level check.
struct DataDirCache {
    bool looked_up = false;
    std::optional<std::filesystem::path> resolved;
};

async::Task<bool> is_sensitive_target(const SensitivePaths& policy, std::filesystem::path path,
                                      const world::World& world, DataDirCache& cache);
async::Task<bool> call_touches_sensitive_path(const SensitivePaths& policy, std::string arguments,
                                              std::filesystem::path cwd, const world::World& world);

}  // namespace quorvel::capabilities::shell::sensitive_path
