// The project file index: a flat list of a project's files and directories, built on a thread
// of its own and rebuilt while it is used, answering the completion queries of file mentions.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"

namespace quorvel::capabilities::file_index {

inline constexpr std::size_t kPriorityBudget = 2'000;
inline constexpr std::size_t kPriorityBaseCap = 48'000;
inline constexpr std::size_t kTotalCap = 50'000;
inline constexpr std::size_t kQueryResultCap = 30;
inline constexpr std::chrono::seconds kRefreshAge{2};

struct FileEntry {
    std::string path;  // relative, "/" separators, a directory's ending in "/"
    std::size_t depth = 0;
    bool is_dir = false;

    bool operator==(const FileEntry&) const = default;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// One complete build; `shallow` keeps the project walk to the root's direct children.
std::vector<FileEntry> file_index_build(const std::filesystem::path& root, bool shallow, const std::string& extra_dir,
                                        const CancelFlag& cancel);
// The same, shallow for a filesystem root or the user's home directory.
std::vector<FileEntry> file_index_build_for_root(const std::filesystem::path& root, const std::string& extra_dir,
                                                 const CancelFlag& cancel);
// Entries below `prefix` whose rest contains `needle` ignoring case, or the direct children of
// `prefix` for an empty needle: direct children first, directories first, then by path; at most 30.
std::vector<FileEntry> file_index_query(const std::vector<FileEntry>& entries, std::string_view prefix,
                                        std::string_view needle);

// One complete build for a root, as run on the background thread.
using FileIndexBuilder =
    std::function<std::vector<FileEntry>(const std::filesystem::path&, const std::string&, const CancelFlag&)>;

// Not safe for concurrent use: its owner keeps it behind a lock.
class FileIndex {
public:
    // `on_built` is called on the build's thread once its list is ready to take over. Starting a
    // build, a reset and the destructor wait for the previous build's thread, so `on_built` never
    // outlives the index but must not wait for the index's owner either. `build` defaults to
    // file_index_build_for_root.
    FileIndex(std::filesystem::path root, std::string extra_dir, const Clock* clock = nullptr,
              std::function<void()> on_built = {}, FileIndexBuilder build = {});
    ~FileIndex();
    FileIndex(const FileIndex&) = delete;
    FileIndex& operator=(const FileIndex&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const std::string& extra_dir() const { return extra_dir_; }
    const std::optional<std::vector<FileEntry>>& results() const { return results_; }
    bool building() const { return building_; }
    std::optional<Clock::MonoTime> last_build() const { return last_build_; }

    // Stores a list built by the owner (a synchronous first build), as taken over now.
    void store(std::vector<FileEntry> list);
    void set_building(bool building) { building_ = building; }
    // Cancels any pending build and forgets the list, for a new root.
    void reset(std::filesystem::path root);

    // Cancels the build before it, waits for its thread, and starts a new one; when no thread can
    // be had the index stays as it is and is not building.
    void start_refresh();
    // Cancels the pending build and waits for its thread (it stops at its next entry).
    void cancel_pending();
    // Takes over a finished build without waiting. A build that ended without a list leaves the
    // stored list as it is and starts a new background build.
    void poll();
    void maybe_refresh();

private:
    struct Pending;

    std::filesystem::path root_;
    std::string extra_dir_;
    const Clock* clock_;
    std::function<void()> on_built_;
    FileIndexBuilder build_;
    std::thread worker_;
    std::optional<std::vector<FileEntry>> results_;
    std::shared_ptr<Pending> pending_;
    bool building_ = false;
    std::optional<Clock::MonoTime> last_build_;
};

}  // namespace quorvel::capabilities::file_index
