// The tracked-pin check: the git index of the repository around the working directory is read
// directly (no git process, so nothing the repository configures can run) and searched for the
// id file's path.
#include "capabilities/session/pin_trust.hpp"

#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "capabilities/session/files.hpp"

namespace quorvel::capabilities::session {

namespace fs = std::filesystem;

namespace {

// Judges whether a pinned project id may be used in place of the computed key. pin_is_trusted
// first looks for links on the way to the pin, then has is_tracked find the enclosing repository,
// load its index and search it for the pin's path relative to the repository root. index_lists
// walks the binary entries in order, since each one's position, and in version 4 its name, depends
// on the one before. Verdicts are kept in a process-wide map guarded by a mutex.
constexpr std::uint64_t kIndexLimit = 1ull << 30;

struct Repository {
    fs::path root;    // the working tree's top
    fs::path gitdir;  // where its index lives
};

std::string trim_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// Climbs from the working directory towards the root and stops at the nearest .git that is a
// folder or a regular file.
std::optional<Repository> find_repository(const fs::path& working_dir) {
    std::error_code ec;
    for (fs::path dir = working_dir;; dir = dir.parent_path()) {
        const fs::path dot_git = dir / ".git";
        const auto status = fs::symlink_status(dot_git, ec);
        if (!ec && fs::is_directory(status)) return Repository{dir, dot_git};
        // Linked worktrees and submodules have a .git file that names the real folder after the 8
        // characters "gitdir: ".
        if (!ec && fs::is_regular_file(status)) {
            auto text = read_file_limited(dot_git, "git link", 4096);
            if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
            fs::path gitdir = trim_line(text->substr(8));
            // A relative target is meant from the folder that holds the .git file, not from the
            // process's current directory.
            if (gitdir.is_relative()) gitdir = dir / gitdir;
            return Repository{dir, gitdir};
        }
        // The root is its own parent and a relative path shrinks to an empty one; without this
        // test the climb would not end.
        if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
    }
}

// The caller must ensure four bytes from `at` are present. Going through uint8_t keeps bytes of
// 0x80 and above from being sign-extended; 00 00 01 02 gives 258.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

std::size_t hash_size(const fs::path& gitdir) {
    auto config = read_file_limited(gitdir / "config", "git config", 1 << 20);
    if (!config) return 20;
    std::string lower = *config;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string squeezed;
    for (char c : lower) {
        if (c != ' ' && c != '\t') squeezed += c;
    }
    // Lowercasing and removing blanks lets "objectFormat = sha256" match. Object ids take 32 bytes
    // with SHA-256 and 20 with SHA-1, and a wrong size would misplace every entry field after the
    // id.
    return squeezed.find("objectformat=sha256") != std::string::npos ? 32 : 20;
}

// True when the index (versions 2 to 4) lists `path` or a folder entry around it; false when it
// does not or cannot be read.
bool index_lists(std::string_view index, std::size_t hash, std::string_view path) {
    if (index.size() < 12 || index.substr(0, 4) != "DIRC") return false;
    const std::uint32_t version = be32(index, 4);
    if (version < 2 || version > 4) return false;
    const std::uint32_t count = be32(index, 8);
    std::size_t at = 12;
    std::string name;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t start = at;
        // An entry starts with 40 bytes of file status, then the object id and two flag bytes.
        // With a 20-byte id the flags are at offset 60 and the name normally starts at 62.
        const std::size_t flags_at = start + 40 + hash;
        if (flags_at + 2 > index.size()) return false;
        const std::uint16_t flags = static_cast<std::uint16_t>((std::uint8_t(index[flags_at]) << 8) |
                                                               std::uint8_t(index[flags_at + 1]));
        at = flags_at + 2;
        // This bit marks an extended entry, which has two more flag bytes before the name.
        if (version >= 3 && (flags & 0x4000)) at += 2;
        if (version == 4) {
            // The name is the previous one cut by a varint count, plus a NUL-terminated suffix.
            if (at >= index.size()) return false;
            std::uint64_t strip = std::uint8_t(index[at]) & 0x7f;
            while (std::uint8_t(index[at]) & 0x80) {
                if (++at >= index.size()) return false;
                // One is added before each shift, as git's offset encoding requires: the bytes 81
                // 00 decode to 256, not 128.
                strip = ((strip + 1) << 7) | (std::uint8_t(index[at]) & 0x7f);
            }
            ++at;
            // Keeps the subtraction below from wrapping on a damaged index.
            if (strip > name.size()) return false;
            // If the previous name is "src/a.cpp", a strip of 5 leaves "src/", and the suffix
            // "b.cpp" makes "src/b.cpp".
            name.resize(name.size() - strip);
        } else {
            name.clear();
        }
        const std::size_t end = index.find('\0', at);
        if (end == std::string_view::npos) return false;
        name.append(index.substr(at, end - at));
        // Version 4 entries are unpadded. Older ones are filled with 1 to 8 NULs to a multiple of
        // 8, so a name ending 70 bytes into the entry puts the next entry at 72, and one ending at
        // 72 puts it at 80.
        at = version == 4 ? end + 1 : start + ((end - start + 8) & ~std::size_t{7});
        // Returning on equality also keeps path[name.size()] below within range, since any other
        // prefix is shorter than the path.
        if (name == path) return true;
        // A submodule or a sparse folder around the pin: the pin came with the repository too.
        if (path.starts_with(name) && (name.ends_with('/') || path[name.size()] == '/')) return true;
    }
    return false;
}

bool is_tracked(const fs::path& working_dir, const fs::path& id_file) {
    const auto repo = find_repository(working_dir);
    if (!repo) return false;
    // The index stores names relative to the top with forward slashes, hence the generic form. The
    // computation is purely textual, and a result starting with ".." lies outside the repository.
    const std::string relative = id_file.lexically_relative(repo->root).generic_string();
    if (relative.empty() || relative.starts_with("..")) return false;
    auto index = read_file_limited(repo->gitdir / "index", "git index", kIndexLimit);
    if (!index) return false;
    return index_lists(*index, hash_size(repo->gitdir), relative);
}

}  // namespace

bool pin_folder_has_link(const fs::path& working_dir, const fs::path& id_file) {
    // Covers the folders below the working directory down to the one holding the id file; neither
    // the working directory nor the file itself is tested.
    const fs::path relative = id_file.parent_path().lexically_relative(working_dir);
    fs::path dir = working_dir;
    for (const auto& part : relative) {
        if (part.empty() || part == ".") continue;
        dir /= part;
        std::error_code ec;
        const auto status = fs::symlink_status(dir, ec);
        // Nothing can exist below a missing folder, so the walk ends there with no link found.
        if (ec || !fs::exists(status)) return false;
        if (fs::is_symlink(status)) return true;
    }
    return false;
}

bool pin_is_trusted(const fs::path& working_dir, const fs::path& id_file) {
    static std::mutex mutex;
    static std::map<std::string, bool> checked;
    const std::string key = working_dir.string();
    {
        std::lock_guard lock(mutex);
        // The key is the working directory alone, so a cached answer ignores `id_file` and any
        // later change on disk, and logs no second warning.
        if (auto it = checked.find(key); it != checked.end()) return it->second;
    }
    const bool linked = pin_folder_has_link(working_dir, id_file);
    // A link settles the answer, so the git index is not read in that case.
    const bool trusted = !linked && !is_tracked(working_dir, id_file);
    if (linked) {
        log::write(log::Level::warn, "quorvel_capabilities::session",
                   "ignoring the pinned project id: its folder is reached through a link",
                   {{"path", id_file.string()}});
    } else if (!trusted) {
        log::write(log::Level::warn, "quorvel_capabilities::session",
                   "ignoring the pinned project id: it is tracked by git, so it came with the repository",
                   {{"path", id_file.string()}});
    }
    // The mutex is not held during the file reads above, so two threads may both do the check;
    // emplace keeps the first stored answer.
    std::lock_guard lock(mutex);
    checked.emplace(key, trusted);
    return trusted;
}

}  // namespace quorvel::capabilities::session
