// Whether a write stays inside the workspace or a temporary folder, the scope keys approvals are
// remembered under, and the targets that are protected whatever the scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::capabilities::tools::write_approval {

using Roots = std::vector<std::filesystem::path>;

inline constexpr std::string_view kWriteDirPrefix = "writedir::";
inline constexpr std::string_view kBashDirPrefix = "bashdir::";

// The path as the kernel would reach it, like `realpath -m`: every existing link followed, also a
// dangling one, and `..` applied to what the link before it led to; components that do not exist
// are taken as written. None for an empty path or a loop of links.
std::optional<std::filesystem::path> resolve_missing_ok(const std::filesystem::path& path);

// The canonical system temporary folder and "/tmp", those that exist; computed once.
const Roots& temp_roots();

bool within_roots(std::string_view path, const std::filesystem::path& base, const Roots& roots);
// False when the workspace root cannot be canonicalised.
bool inside_workspace(std::string_view path, const std::filesystem::path& base, const std::filesystem::path& workspace);
bool inside_temp_dir(std::string_view path, const std::filesystem::path& base);

// The folder that receives a write to `path`, resolved (links followed) with the missing part
// kept as written; a path with no parent is its own folder.
std::string scope_directory(std::string_view path, const std::filesystem::path& base);

// "writedir::<folder>" for each named path (several joined with "+", sorted, without repeats);
// "<tool>::" when no path is named or the tool's path may be a whole tree (`search_replace`).
std::string approval_scope_key(std::string_view tool, const std::vector<std::string>& paths,
                               const std::filesystem::path& base);

struct WriteCheck {
    bool inside = false;  // at least one path, and every path inside the workspace or a temporary folder
    std::string scope_key;
    bool operator==(const WriteCheck&) const = default;
};
// Touches the disk: run it on a blocking thread.
WriteCheck check_write_paths(std::string_view tool, const std::vector<std::string>& paths,
                             const std::filesystem::path& base, const std::filesystem::path& workspace);

// System folders (the Windows ones as text, and /etc, /usr, /bin, /sbin, /lib, /boot), the
// product's credential files, the home's key folders and start-up files, files of those names
// anywhere, key and certificate files, and anything inside a `.git` folder. Lexical: resolve the
// path first where links matter.
bool is_protected_target(const std::filesystem::path& path, const std::filesystem::path& user_data_dir);

}  // namespace quorvel::capabilities::tools::write_approval
