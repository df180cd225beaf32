// Resolving patch targets through the world.
#include "capabilities/tools/patch_targets.hpp"

#include <algorithm>

namespace quorvel::capabilities::tools::apply_patch {

// Turns a path named in a patch into a full path under the workspace root, or an error. The root
// is resolved first, because resolve_target compares the resolved path with a plain join onto it.
// Containment goes by whole components, so /work/ab does not lie under /work/a.
bool lies_under(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

async::Task<Result<std::filesystem::path>> resolve_workspace_root(const world::World& world,
                                                                  std::filesystem::path working_dir) {
    auto root = co_await world.resolve(std::move(working_dir));
    if (!root) co_return Error(root.error().message);
    co_return std::move(*root);
}

async::Task<Result<std::filesystem::path>> resolve_target(const world::World& world, std::filesystem::path root,
                                                          std::string path) {
    std::filesystem::path joined = root / path;
    auto resolved = co_await world.resolve(joined);
    if (!resolved) co_return Error(path + ": " + resolved.error().message);
    // An absolute `path` replaces `root` in the join, so equality alone would accept it;
    // lies_under is what refuses it.
    if (*resolved != joined || !lies_under(*resolved, root)) co_return Error(path + ": symlink or path escape refused");
    co_return joined;
}

}  // namespace quorvel::capabilities::tools::apply_patch
