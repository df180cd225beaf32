// The memory store: the three scope files, bounded reads and the locked managed writer.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/cancel.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "capabilities/memory/document.hpp"
#include "config/product_dirs.hpp"

namespace quorvel::capabilities::memory {

inline constexpr std::size_t kReviewLimit = 1048576;
inline constexpr std::size_t kWindowBytes = 65536;
inline constexpr std::string_view kLockDirName = ".memory-locks";
inline constexpr std::string_view kNotRegular = "memory source is not a regular file";

struct MemoryFile {
    std::filesystem::path path;
    bool local = false;
    // No symbolic link is followed from this directory down to the file; empty means the file's
    // own directory, so only the file itself is checked.
    std::filesystem::path root = {};
    // Created files 0600 and directories 0700 (the user's global memory).
    bool private_files = false;
};

// `dot_dir`/memory.md and `dot_dir`/local/memory.md, confined to the project holding `dot_dir`.
MemoryFile memory_file(const std::filesystem::path& dot_dir);
MemoryFile local_memory_file(const std::filesystem::path& dot_dir);

struct MemoryStorePaths {
    config::ProductDirs dirs;
    std::filesystem::path global_file;
};

MemoryStorePaths memory_store_paths(const config::ProductDirs& dirs);
// "global", "local", anything else the project file of `project_root`.
MemoryFile memory_target(const MemoryStorePaths& paths, std::string_view scope,
                         const std::filesystem::path& project_root);
MemoryFile global_memory_file(const std::filesystem::path& path);

// The whole file (a missing file is empty), at most 1 MiB, valid UTF-8.
Result<std::string> read_limited(const MemoryFile& file);
Result<std::string> read_limited(const std::filesystem::path& path);

struct MemoryWindow {
    std::string text;
    bool truncated = false;  // the file was larger than the window
};
// At most 64 KiB: the last whole lines when `from_end`, else the first bytes cut to whole characters.
Result<MemoryWindow> read_window(const MemoryFile& file, bool from_end);
Result<MemoryWindow> read_window(const std::filesystem::path& path, bool from_end);

Result<std::vector<MemoryEntry>> load_entries(const MemoryFile& file);
// The active contents of the file's last 64 KiB; empty on any failure.
std::vector<std::string> active_contents(const std::filesystem::path& path, Instant now);

using DocumentEdit = std::function<Result<void>(MemoryDocument&)>;
// Runs just before the written file is compared with what was read; tests change the file there.
using BeforeRecheck = std::function<void()>;

inline constexpr std::chrono::seconds kLockWaitLimit{10};

// How long a writer waits while another process holds the file's lock, and what ends the wait
// early (a cancelled tool call), so a stuck holder cannot hang the caller.
struct LockWait {
    std::chrono::nanoseconds limit = kLockWaitLimit;
    Clock* clock = nullptr;  // the system clock when null
    async::CancelToken cancel = {};
};

// Lock, read, parse, edit, write a temporary file, check nobody changed the file meanwhile,
// rename. Nothing is written when the edit leaves the text as it was. When the file does not
// exist the edit first runs on an empty document, and an edit that leaves it empty creates
// nothing (no folders, no lock files); so an edit may run twice and must not keep state between
// runs.
Result<void> edit_document(const MemoryFile& file, const DocumentEdit& edit, const LockWait& wait = {},
                           const BeforeRecheck& before_recheck = {});

// Removes the entries of every status whose content holds the trimmed keyword, ignoring case.
Result<std::vector<std::string>> forget_matching(const MemoryFile& file, std::string_view keyword,
                                                 const LockWait& wait = {});

// Whether the .gitignore files of the path's repository ignore it, as git decides: the walk up
// stops at the first folder holding `.git`, and a path outside any repository is not ignored.
bool is_gitignored(const std::filesystem::path& path);
// Writes "*\n" to a .gitignore beside the path unless one is there.
std::optional<Error> ensure_gitignore(const std::filesystem::path& path);

bool matches_topic_status(const MemoryEntry& entry, const std::optional<std::string>& topic,
                          const std::optional<MemoryStatus>& status);
bool matches_expiry_filter(const MemoryEntry& entry, Instant now, bool expired,
                           const std::optional<std::uint64_t>& within_days);

}  // namespace quorvel::capabilities::memory
