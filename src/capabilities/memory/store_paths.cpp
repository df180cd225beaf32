// Where the three memory scopes live, the listing filters, and the local scope's gitignore guard.
#include <sys/stat.h>

#include <fstream>

#include "capabilities/memory/store.hpp"
#include "capabilities/world/ignore_rules.hpp"

namespace quorvel::capabilities::memory {

namespace fs = std::filesystem;

// The root is the parent of `dot_dir`, so for `/p/.x` the file is `/p/.x/memory.md` and links are
// refused from `/p` down, `.x` included.
MemoryFile memory_file(const fs::path& dot_dir) {
    return MemoryFile{dot_dir / "memory.md", false, dot_dir.parent_path()};
}

// The `true` marks the file as local, which makes edit_document put a .gitignore beside it unless
// the repository already ignores it.
MemoryFile local_memory_file(const fs::path& dot_dir) {
    return MemoryFile{dot_dir / "local" / "memory.md", true, dot_dir.parent_path()};
}

MemoryFile global_memory_file(const fs::path& path) { return MemoryFile{path, false, {}, /*private_files=*/true}; }

MemoryStorePaths memory_store_paths(const config::ProductDirs& dirs) {
    return MemoryStorePaths{dirs, dirs.user_data_dir / "memory.md"};
}

// An unknown scope name falls through to the project file instead of failing, so a caller that
// wants an error for a misspelt scope must check it first.
MemoryFile memory_target(const MemoryStorePaths& paths, std::string_view scope, const fs::path& project_root) {
    if (scope == "global") return global_memory_file(paths.global_file);
    const fs::path dot_dir = project_root / paths.dirs.project_dir_name;
    if (scope == "local") return local_memory_file(dot_dir);
    return memory_file(dot_dir);
}

bool matches_topic_status(const MemoryEntry& entry, const std::optional<std::string>& topic,
                          const std::optional<MemoryStatus>& status) {
    if (topic && entry.topic != topic) return false;
    return !status || entry.status == *status;
}

// `expired` wins over `within_days`: the two are not combined, and with neither given every entry
// passes.
bool matches_expiry_filter(const MemoryEntry& entry, Instant now, bool expired,
                           const std::optional<std::uint64_t>& within_days) {
    if (expired) return is_expired(entry, now);
    if (!within_days) return true;
    // A day count outside 1 to 36500 matches nothing rather than failing. Entries that have
    // already expired or have no expiry date are left out too.
    if (*within_days < 1 || *within_days > 36500 || !is_active(entry, now) || !entry.expires_at) return false;
    const auto at = parse_timestamp(*entry.expires_at);
    if (!at) return false;
    // The limit is inclusive: with 7 days, an entry expiring exactly 168 hours from now still
    // matches.
    return *at <= now + std::chrono::hours(24) * static_cast<std::int64_t>(*within_days);
}

namespace store_paths_detail {

bool is_dir_on_disk(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Git reads a .gitignore that is a file, never one behind a link.
bool has_regular_gitignore(const fs::path& dir) {
    struct stat st{};
    return ::lstat((dir / ".gitignore").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Any kind of `.git` entry counts, because worktrees and submodules have a file there instead of a
// folder.
bool is_repository_top(const fs::path& dir) {
    struct stat st{};
    return ::lstat((dir / ".git").c_str(), &st) == 0;
}

}  // namespace store_paths_detail

bool is_gitignored(const fs::path& given) {
    using namespace store_paths_detail;
    using world::IgnoreMatch;
    const fs::path path = fs::absolute(given).lexically_normal();
    // The contributing files, nearest first, up to the repository's top: rule files above it (a
    // home folder's .gitignore of "*") are not the repository's.
    std::vector<world::IgnoreRules> files;
    std::optional<fs::path> top;
    for (fs::path dir = path.parent_path();; dir = dir.parent_path()) {
        if (has_regular_gitignore(dir)) files.push_back(world::IgnoreRules::from_file(dir, dir / ".gitignore"));
        // Tested after the push above, so the top folder's own .gitignore still takes part.
        if (is_repository_top(dir)) {
            top = dir;
            break;
        }
        if (dir == dir.parent_path()) break;
    }
    if (!top || files.empty()) return false;
    // Git decides the nearest rule file with a match; a directory it ignores hides what lies below.
    auto decide = [&](const fs::path& p, bool is_dir) {
        // The first file with an opinion wins, so a re-including rule in a nearer file beats an
        // ignoring rule further up.
        for (const world::IgnoreRules& rules : files) {
            const IgnoreMatch m = rules.match(p, is_dir);
            if (m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
        }
        return false;
    };
    std::vector<fs::path> chain;
    // For `/r/a/b/memory.md` with top `/r` this collects `b`, then `a`. The loop below runs it
    // backwards, so an ignored `a` settles the answer before any rule about `b` or the file is
    // asked.
    for (fs::path p = path.parent_path(); p != *top && p != p.parent_path(); p = p.parent_path()) chain.push_back(p);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if (decide(*it, true)) return true;
    return decide(path, is_dir_on_disk(path));
}

std::optional<Error> ensure_gitignore(const fs::path& path) {
    const fs::path dir = path.parent_path();
    if (dir.empty()) return std::nullopt;
    std::error_code ec;
    // symlink_status looks at the link itself, so even a dangling .gitignore link counts as
    // present and is not written through.
    if (fs::exists(fs::symlink_status(dir / ".gitignore", ec))) return std::nullopt;
    std::ofstream out(dir / ".gitignore", std::ios::binary);
    out << "*\n";
    out.close();
    // Checked after close, which flushes, so a failed open, write or flush all end up here.
    if (!out) return Error(ErrorKind::other, "writing " + (dir / ".gitignore").string());
    return std::nullopt;
}

}  // namespace quorvel::capabilities::memory
