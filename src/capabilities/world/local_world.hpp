// The world over the local disk in one of three modes: "local" (fenced to a root, or unfenced),
// "local (read-only)" and "local (writes fenced)".
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "capabilities/world/world.hpp"

namespace quorvel::capabilities::world {

struct ReadableRoot {
    std::filesystem::path path;  // canonical
    bool recursive = false;      // everything below, or that exact file only

    bool operator==(const ReadableRoot&) const = default;
};

class LocalWorld final : public World {
public:
    // Fenced at `root` (reads and writes).
    explicit LocalWorld(std::filesystem::path root);
    // No root: paths are used unchanged and nothing is refused for its location.
    static std::shared_ptr<LocalWorld> unfenced();

    struct Settings {
        std::vector<std::filesystem::path> also_writable;
        std::vector<ReadableRoot> also_readable;
        std::optional<std::filesystem::path> root;
        bool read_only = false;
        bool writes_only = false;
        const Clock* clock = nullptr;  // for walk budgets; the system clock when unset
    };
    explicit LocalWorld(Settings settings);

    // Admits `path` for reading when it canonicalises to a directory or a regular file.
    LocalWorld& add_readable(const std::filesystem::path& path);

    const Settings& settings() const { return settings_; }
    std::string label() const;

    std::string describe() const override;
    std::filesystem::path root() const override;
    async::Task<WorldResult<std::string>> read(std::filesystem::path path) const override;
    async::Task<WorldResult<void>> write(std::filesystem::path path, std::string bytes) const override;
    async::Task<WorldResult<void>> create_dir_all(std::filesystem::path path) const override;
    async::Task<WorldResult<std::vector<DirEntryInfo>>> list_dir(std::filesystem::path path) const override;
    async::Task<WorldResult<PathStat>> stat(std::filesystem::path path) const override;
    async::Task<WorldResult<std::filesystem::path>> resolve(std::filesystem::path path) const override;
    async::Task<WorldResult<std::vector<std::filesystem::path>>> list_files(std::filesystem::path dir, DirSkip skip,
                                                                            async::CancelToken cancel) const override;
    async::Task<WorldResult<WalkResult>> walk(std::filesystem::path base, DirSkip skip, async::CancelToken cancel,
                                              WalkOptions options) const override;
    async::Task<WorldResult<SearchResult>> search(std::filesystem::path base, SearchRequest request) const override;

    // The two resolutions, blocking; exposed for the walk's fence filter and for tests.
    WorldResult<std::filesystem::path> resolve_for_read(const std::filesystem::path& path) const;
    WorldResult<std::filesystem::path> resolve_for_write(const std::filesystem::path& path) const;
    // Reading-side resolution against the root's canonical form, worked out once by a caller that
    // resolves many paths (the walk's fence).
    WorldResult<std::filesystem::path> resolve_for_read(const std::filesystem::path& path,
                                                        const std::filesystem::path& canonical_root) const;
    std::filesystem::path canonical_root() const;

private:
    bool fenced_reads() const { return settings_.root && !settings_.writes_only; }
    Settings settings_;
};

}  // namespace quorvel::capabilities::world
