// The fence of the coding tree's execution world: what `fs` may read and write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/env.hpp"

namespace quorvel::coding::on_harness {

struct FsFence {
    std::optional<std::string> root;
    bool writes_only = false;
    std::vector<std::string> also_writable;
    std::vector<std::string> also_readable;
    bool operator==(const FsFence&) const = default;
};

// True when `working_dir/.git` is a file whose "gitdir:" names a directory inside a `worktrees`
// folder that holds git's `commondir` marker. A submodule's gitdir (under `modules`) is not one,
// even when some folder above it happens to be called `worktrees`.
bool is_linked_worktree(const std::filesystem::path& working_dir);

// A linked worktree fences writes to itself and the temporary directories (the system's, then
// `TEMP` and `TMP` when set and not listed yet), attended or not. Otherwise an unattended run is
// fenced to the working directory and an attended one is not fenced. `readable` is always added.
FsFence fs_fence(const std::filesystem::path& working_dir, bool unattended, std::vector<std::string> readable,
                 const EnvSnapshot& env);

}  // namespace quorvel::coding::on_harness
