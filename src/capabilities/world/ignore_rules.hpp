// Ignore files read the way git reads them: one rule list per file, matched against paths
// relative to the directory the rules belong to, the last matching rule deciding.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::capabilities::world {

enum class IgnoreMatch { None, Ignore, Whitelist };

class IgnoreRules {
public:
    IgnoreRules() = default;
    // Rules from the text of an ignore file whose patterns are relative to `base`.
    IgnoreRules(std::filesystem::path base, std::string_view text);
    // Reads the file; a missing or unreadable file gives no rules.
    static IgnoreRules from_file(std::filesystem::path base, const std::filesystem::path& file);

    bool empty() const { return rules_.empty(); }
    const std::filesystem::path& base() const { return base_; }
    // `path` is absolute (or relative to the same place as the base).
    IgnoreMatch match(const std::filesystem::path& path, bool is_dir) const;
    // The same for a path already made relative to the base, with "/" separators.
    IgnoreMatch match_relative(std::string_view relative, bool is_dir) const;

private:
    struct Rule {
        std::string glob;
        bool negated = false;
        bool dir_only = false;
        bool basename_only = false;
    };
    std::filesystem::path base_;
    std::vector<Rule> rules_;
};

// The git directory whose exclude file and configuration hold for the working tree at `dir`:
// `dir/.git`, or for a ".git" file ("gitdir: ...", as in linked worktrees and submodules) the
// directory it names, or the one that directory shares with other worktrees ("commondir").
std::filesystem::path repository_common_dir(const std::filesystem::path& dir);

// The user's global excludes file: core.excludesFile from the user's git configuration files
// (git itself is not run), else $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore.
std::optional<std::filesystem::path> global_excludes_file(const std::filesystem::path& repo_git_dir = {});

}  // namespace quorvel::capabilities::world
