// The rewind store's operations on workspace trees: capture, comparison, restore, object checks,
// the recovery reference and the free-disk floor. Unless said otherwise the caller holds the
// store's locks (RewindGitStore::lock). Every failure is a RewindStoreError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "capabilities/session/rewind_git_store.hpp"
#include "capabilities/session/rewind_points.hpp"

namespace quorvel::capabilities::session::rewind {

inline constexpr std::uint64_t kFreeDiskFloor = 2147483648ULL;

// An object id as the store keeps them: 4 to 64 hexadecimal digits of either case, else
// UnsafePath carrying the text.
Result<void> check_object_id(std::string_view id);

// Captures the workspace into the store's own index (`add -A`) and writes its tree; the tree id.
Result<std::string> capture(const RewindGitStore& store);

// Per file changed between two trees: path, lines added and removed, binary.
Result<std::vector<FileChangeSummary>> tree_changes(const RewindGitStore& store, std::string_view from,
                                                    std::string_view to);

// The given paths whose content differs between two trees, sorted, without duplicates; nothing
// runs for an empty list.
Result<std::vector<std::string>> changed_paths(const RewindGitStore& store, std::string_view tree_a,
                                               std::string_view tree_b, const std::vector<std::string>& paths);

// The files a restore from `before` brings back when the workspace holds `current`: git's
// `diff --name-only -z --no-renames`, each entry a plain relative path (else UnsafePath). Both
// ids are checked before git sees them.
Result<std::vector<std::string>> paths_to_restore(const RewindGitStore& store, std::string_view before,
                                                  std::string_view current);

// Fails unless the store holds every object reachable from the tree.
Result<void> check_objects(const RewindGitStore& store, std::string_view tree);

// Makes each listed workspace path equal to the tree: checked out through a private index, or
// removed when the tree lacks it. No link in the workspace is followed. Paths at or inside a
// nested git repository of the workspace are left as they are (the store holds none of its files);
// `paths_to_restore` does not list them either.
Result<void> restore_paths(const RewindGitStore& store, std::string_view tree, const std::vector<std::string>& paths);
// As restore_paths, taking the store's locks itself.
Result<void> restore_paths_locked(RewindGitStore& store, std::string_view tree, const std::vector<std::string>& paths);

// Points refs/quorvel/recovery/current at the tree (`update-ref --stdin`).
Result<void> pin_recovery_tree(const RewindGitStore& store, std::string_view tree);
// Deletes every reference under refs/quorvel/recovery/, taking the store's locks.
Result<void> release_recovery_refs(RewindGitStore& store);

// Bytes free for this user on the volume holding the path.
using FreeDiskProbe = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;
Result<std::uint64_t> free_disk_bytes(const std::filesystem::path& path);
// InsufficientDisk "insufficient free disk for a safe rewind (need ≥2 GiB)" below 2 GiB, and when
// the probe fails.
Result<void> check_free_disk(const std::filesystem::path& dir, const FreeDiskProbe& probe = free_disk_bytes);

}  // namespace quorvel::capabilities::session::rewind
