// The code rewind store on disk: a private bare git repository per session whose work tree is the
// session's worktree, so that captures, the store's own index and its references never touch the
// user's repository. Every git run here goes without system or global configuration, hooks,
// attribute filters or line-ending conversion.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/lock_file.hpp"
#include "base/result.hpp"

namespace quorvel::capabilities::session {

inline constexpr std::string_view kRewindStoreCoreConfig =
    "\n[core]\n\tautocrlf = false\n\tfilemode = true\n\tsymlinks = true\n";
inline constexpr std::string_view kRewindVersionFile = "quorvel-rewind-version";
inline constexpr std::string_view kRewindVersionMarker = "quorvel-rewind-v1";
inline constexpr std::string_view kRewindOperationLock = "operation.lock";
inline constexpr std::string_view kRecoveryRef = "refs/quorvel/recovery/current";

class RewindGitStore {
public:
    // Creates the store when it has no HEAD yet (git init, the core settings appended to its
    // config), links the worktree repository's objects when `<work_tree>/.git` is a directory,
    // writes the version marker when missing. Holds `operation.lock` while it works. Failures are
    // RewindStoreErrors (Io with the path concerned, Git "initialize rewind store").
    static Result<std::shared_ptr<RewindGitStore>> open(const std::filesystem::path& git_dir,
                                                        const std::filesystem::path& work_tree,
                                                        const EnvSnapshot& env = process_env());
    // A store whose directory exists already, opened as it is: nothing is created or repaired.
    static std::shared_ptr<RewindGitStore> attach(std::filesystem::path git_dir, std::filesystem::path work_tree,
                                                  const EnvSnapshot& env = process_env());

    const std::filesystem::path& git_dir() const { return git_dir_; }
    const std::filesystem::path& work_tree() const { return work_tree_; }
    std::filesystem::path lock_path() const { return git_dir_ / kRewindOperationLock; }

    // The in-process lock, then the exclusive lock on `operation.lock` (waited for); released in
    // the reverse order when dropped.
    struct Guard {
        std::unique_lock<std::mutex> thread;
        LockFile file;
    };
    Result<Guard> lock();

    // git --git-dir <store> --work-tree <work tree> <args> [--end-of-options <operands>], in the
    // work tree. Standard output on exit 0; Io (work tree) when git cannot start, Git
    // ("workspace checkpoint git command", trimmed standard error) otherwise. No lock is taken.
    Result<std::string> run(const std::vector<std::string>& args, const std::vector<std::string>& operands = {},
                            const EnvSnapshot::Overrides& env = {}) const;
    // As run, with `input` written to git's standard input by the thread "rewind-git-input".
    Result<std::string> run_with_input(const std::vector<std::string>& args, std::string input,
                                       const EnvSnapshot::Overrides& env = {}) const;
    // Both runs above retry once when a failed git left the store's own index or reference lock
    // files behind and this removes them.

    // Removes the lock files a git killed mid-write leaves in the store (its indexes, its
    // references), but only while no git started on this store is alive: such a process may
    // still be writing. True when something was removed. Never looks outside the store.
    // Every git run on the store carries QUORVEL_REWIND_STORE=<git dir> in its environment, so
    // that such a process is found even after the runtime that started it was killed.
    bool clear_stale_git_locks() const;

private:
    RewindGitStore(std::filesystem::path git_dir, std::filesystem::path work_tree, EnvSnapshot env)
        : git_dir_(std::move(git_dir)), work_tree_(std::move(work_tree)), env_(std::move(env)) {}

    std::filesystem::path git_dir_;
    std::filesystem::path work_tree_;
    EnvSnapshot env_;
    std::mutex thread_lock_;
};

using RewindGitStoreHandle = std::shared_ptr<RewindGitStore>;

// The variables every store git runs with: no system or global configuration and no system
// attributes, pathspecs taken literally.
EnvSnapshot::Overrides rewind_git_environment();

}  // namespace quorvel::capabilities::session
