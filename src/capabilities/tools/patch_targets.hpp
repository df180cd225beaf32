// Where a patch path lands: joined onto the canonical workspace root and accepted only when the
// world resolves it to exactly that path under the root (no link on the way, no escape).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "capabilities/world/world.hpp"

namespace quorvel::capabilities::tools::apply_patch {

// The world's canonical form of the working directory; its error text on failure.
async::Task<Result<std::filesystem::path>> resolve_workspace_root(const world::World& world,
                                                                  std::filesystem::path working_dir);

// root/path when the world resolves it to itself under `root`; "{path}: {world error}" or
// "{path}: symlink or path escape refused" otherwise.
async::Task<Result<std::filesystem::path>> resolve_target(const world::World& world, std::filesystem::path root,
                                                          std::string path);

// Both paths compared component by component; `inner` is `outer` or lies below it.
bool lies_under(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace quorvel::capabilities::tools::apply_patch
