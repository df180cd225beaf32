// Asking git one question about a working directory, with a report when git was slow.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/result.hpp"

namespace quorvel::capabilities::session {

// Runs git with `args` (the first names the operation) in `working_dir` and returns its standard
// output, invalid UTF-8 replaced, nothing trimmed; nothing when git cannot start or exits with
// anything but 0. A run of 100 ms or more is logged as "slow session context probe".
std::optional<std::string> probe_git_snapshot(const std::filesystem::path& working_dir,
                                              const std::vector<std::string>& args, const EnvSnapshot& env,
                                              const Clock& clock = system_clock());
std::optional<std::string> probe_git_snapshot(const std::filesystem::path& working_dir,
                                              const std::vector<std::string>& args);

// The canonical root of the git worktree holding `working_dir`, or an error whose message is
// "code rewind requires a Git worktree", "Git returned no worktree root" or why the root printed
// could not be made canonical.
Result<std::filesystem::path> probe_worktree_root(const std::filesystem::path& working_dir, const EnvSnapshot& env);
Result<std::filesystem::path> probe_worktree_root(const std::filesystem::path& working_dir);

}  // namespace quorvel::capabilities::session
