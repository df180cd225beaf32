// The filesystem interface every file and search tool works through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"
#include "capabilities/world/search_types.hpp"
#include "capabilities/world/walk_options.hpp"
#include "capabilities/world/world_error.hpp"

namespace quorvel::capabilities::world {

struct PathStat {
    bool exists = false;
    bool is_dir = false;
    std::uint64_t size = 0;

    bool operator==(const PathStat&) const = default;
};

struct DirEntryInfo {
    std::filesystem::path path;
    bool is_dir = false;

    bool operator==(const DirEntryInfo&) const = default;
};

struct WalkResult {
    std::vector<std::filesystem::path> files;
    ScanStats stats;
};

// Shared and immutable; every operation after `root` runs its disk work on a blocking thread.
class World {
public:
    virtual ~World() = default;

    virtual std::string describe() const = 0;
    // The fence root, or the process's working directory when unfenced.
    virtual std::filesystem::path root() const = 0;
    virtual async::Task<WorldResult<std::string>> read(std::filesystem::path path) const = 0;
    virtual async::Task<WorldResult<void>> write(std::filesystem::path path, std::string bytes) const = 0;
    virtual async::Task<WorldResult<void>> create_dir_all(std::filesystem::path path) const = 0;
    virtual async::Task<WorldResult<std::vector<DirEntryInfo>>> list_dir(std::filesystem::path path) const = 0;
    virtual async::Task<WorldResult<PathStat>> stat(std::filesystem::path path) const = 0;
    // The canonical form of a path that may not exist yet.
    virtual async::Task<WorldResult<std::filesystem::path>> resolve(std::filesystem::path path) const = 0;
    // Every regular file under `dir` (ignore rules on, hidden entries and links left out), unbudgeted.
    virtual async::Task<WorldResult<std::vector<std::filesystem::path>>> list_files(
        std::filesystem::path dir, DirSkip skip, async::CancelToken cancel) const = 0;
    virtual async::Task<WorldResult<WalkResult>> walk(std::filesystem::path base, DirSkip skip,
                                                      async::CancelToken cancel, WalkOptions options) const = 0;
    virtual async::Task<WorldResult<SearchResult>> search(std::filesystem::path base,
                                                          SearchRequest request) const = 0;

    // `read` that requires UTF-8; the error names the path as passed.
    async::Task<WorldResult<std::string>> read_text(std::filesystem::path path) const;
    async::Task<WorldResult<void>> write_text(std::filesystem::path path, std::string text) const;
    // Replaces the one occurrence of `old_text`; refuses a missing or repeated one.
    async::Task<WorldResult<void>> replace_text(std::filesystem::path path, std::string old_text,
                                                std::string new_text) const;
};
using WorldPtr = std::shared_ptr<World>;

}  // namespace quorvel::capabilities::world
