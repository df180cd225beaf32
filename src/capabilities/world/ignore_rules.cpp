// Parsing and matching of gitignore-style rule files, and finding the global excludes file.
#include "capabilities/world/ignore_rules.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "base/env.hpp"
#include "base/read_file.hpp"
#include "capabilities/world/wildmatch.hpp"

namespace quorvel::capabilities::world {

namespace fs = std::filesystem;

namespace {

// Trailing spaces go unless escaped with a backslash.
std::string_view trim_trailing_spaces(std::string_view line) {
    while (!line.empty() && line.back() == ' ') {
        // An odd number of backslashes before the space means the last one escapes it; an even
        // number is made of escaped backslashes, and the space goes. The backslash itself stays in
        // the pattern.
        std::size_t backslashes = 0;
        for (std::size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
        if (backslashes % 2 == 1) break;
        line.remove_suffix(1);
    }
    return line;
}

// A FIFO or device under an ignore file's name is no rule file (and would block the walk).
std::optional<std::string> read_ignore_file(const fs::path& file) {
    auto text = read_regular_file(file);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

// Each line is reduced in a fixed order: comments, trailing spaces, `!`, the trailing slash, then
// the leading slash. Every step relies on the earlier ones, for instance "build/ " shows its
// directory slash only once the space is gone. Rules keep file order, which `match_relative`
// depends on.
IgnoreRules::IgnoreRules(fs::path base, std::string_view text) : base_(std::move(base)) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (start == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
        if (line.empty() || line.front() == '#') {
            if (end == text.size()) break;
            continue;
        }
        line = trim_trailing_spaces(line);
        Rule rule;
        if (!line.empty() && line.front() == '!') {
            rule.negated = true;
            line.remove_prefix(1);
        } else if (line.size() >= 2 && line[0] == '\\' && (line[1] == '!' || line[1] == '#')) {
            // The backslash protected a leading `!` or `#` from its special meaning. It is dropped
            // here, so the rule matches a name that really begins with that character.
            line.remove_prefix(1);
        }
        if (!line.empty() && line.back() == '/') {
            rule.dir_only = true;
            line.remove_suffix(1);
        }
        // Lines such as "!", "/" or a run of spaces have nothing left and make no rule.
        if (line.empty()) {
            if (end == text.size()) break;
            continue;
        }
        // Decided after the trailing slash is removed and before the leading one is. So "build/"
        // still matches by name at any depth, while "/build" counts as having a slash and is tied
        // to the base directory.
        rule.basename_only = line.find('/') == std::string_view::npos;
        if (line.front() == '/') line.remove_prefix(1);
        rule.glob = std::string(line);
        rules_.push_back(std::move(rule));
        if (end == text.size()) break;
    }
}

IgnoreRules IgnoreRules::from_file(fs::path base, const fs::path& file) {
    auto text = read_ignore_file(file);
    // The base is dropped too in this case, so `base()` is empty on the result.
    if (!text) return IgnoreRules();
    return IgnoreRules(std::move(base), *text);
}

// Strips the base from `path` as plain text, without resolving links or "..", so both must be
// spelled the same way. A path outside the base, or the base itself, gives None.
IgnoreMatch IgnoreRules::match(const fs::path& path, bool is_dir) const {
    if (rules_.empty()) return IgnoreMatch::None;
    const std::string& full = path.native();
    const std::string& base = base_.native();
    std::string_view rel;
    if (base.empty() || base == ".") {
        rel = full;
    } else {
        if (full.size() <= base.size() || full.compare(0, base.size(), base) != 0) return IgnoreMatch::None;
        if (base.back() == '/') {
            rel = std::string_view(full).substr(base.size());
        } else {
            // The prefix must end at a component boundary: with base "/a/b", the path "/a/bc" is
            // not below it.
            if (full[base.size()] != '/') return IgnoreMatch::None;
            rel = std::string_view(full).substr(base.size() + 1);
        }
    }
    while (rel.substr(0, 2) == "./") rel.remove_prefix(2);
    return match_relative(rel, is_dir);
}

// Walks the rules backwards, so the first hit is the last matching line of the file. After "*.log"
// and "!keep.log", the name "keep.log" gives Whitelist. The path's parents are not tested: with
// "build/", the file "build/x" gives None, and a caller has to ask about the directory "build"
// itself.
IgnoreMatch IgnoreRules::match_relative(std::string_view relative, bool is_dir) const {
    const std::size_t slash = relative.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        if (it->dir_only && !is_dir) continue;
        const bool hit = wildmatch(it->glob, it->basename_only ? name : relative);
        if (hit) return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
    }
    return IgnoreMatch::None;
}

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim_space(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

// The value of core.excludesFile in one git configuration file, when it sets one.
std::optional<std::string> excludes_file_setting(const fs::path& config) {
    auto text = read_ignore_file(config);
    if (!text) return std::nullopt;
    std::optional<std::string> found;
    bool in_core = false;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        std::string t = trim_space(line);
        if (t.empty() || t.front() == '#' || t.front() == ';') continue;
        if (t.front() == '[') {
            const std::size_t close = t.find(']');
            std::string section = ascii_lower(trim_space(t.substr(1, close == std::string::npos ? t.size() - 1 : close - 1)));
            // A section with a subsection name, such as [core "x"], does not compare equal and is
            // skipped.
            in_core = section == "core";
            if (close == std::string::npos) continue;
            // A setting may follow the header on the same line, as in "[core] excludesFile = x",
            // so the remainder is read as an ordinary line.
            t = trim_space(t.substr(close + 1));
            if (t.empty()) continue;
        }
        if (!in_core) continue;
        const std::size_t eq = t.find('=');
        if (eq == std::string::npos || ascii_lower(trim_space(t.substr(0, eq))) != "excludesfile") continue;
        std::string value = trim_space(t.substr(eq + 1));
        std::string unquoted;
        bool quoted = false;
        // Removes quotes and resolves backslash escapes. A `#` or `;` starts a comment only
        // outside quotes: the value "~/my #list" ; note, with its quotes, becomes ~/my #list.
        for (std::size_t i = 0; i < value.size(); ++i) {
            const char c = value[i];
            if (c == '"') {
                quoted = !quoted;
            } else if (c == '\\' && i + 1 < value.size()) {
                const char n = value[++i];
                unquoted += n == 't' ? '\t' : n == 'n' ? '\n' : n;
            } else if (!quoted && (c == '#' || c == ';')) {
                break;
            } else {
                unquoted += c;
            }
        }
        found = trim_space(unquoted);
    }
    return found;
}

fs::path expand_user(const std::string& value, const std::optional<std::string_view>& home) {
    // The slash after `~` must go as well: joining a path with an absolute one discards the left
    // side, so "/x" would lose the home directory. Forms like "~name/x" are returned unchanged.
    if (home && (value == "~" || value.rfind("~/", 0) == 0)) return fs::path(*home) / value.substr(value.size() > 1 ? 2 : 1);
    return value;
}

}  // namespace

namespace {

// The first line of a small git bookkeeping file, without its line ending and trailing blanks.
std::optional<std::string> git_pointer_line(const fs::path& file) {
    auto text = read_regular_file(file, 4096);
    if (!text) return std::nullopt;
    std::string line = text->substr(0, text->find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace

// Follows up to two pointers, each relative one resolved against the directory that holds it. If
// /w/.git says "gitdir: /r/.git/worktrees/w" and the commondir file there says "../..", the result
// is /r/.git/worktrees/w/../.., which is not normalised.
fs::path repository_common_dir(const fs::path& dir) {
    const fs::path dot_git = dir / ".git";
    auto pointer = git_pointer_line(dot_git);
    constexpr std::string_view kGitdir = "gitdir:";
    if (!pointer || pointer->rfind(kGitdir, 0) != 0) return dot_git;
    const std::string named = trim_space(std::string_view(*pointer).substr(kGitdir.size()));
    if (named.empty()) return dot_git;
    const fs::path gitdir = fs::path(named).is_absolute() ? fs::path(named) : dir / named;
    auto common = git_pointer_line(gitdir / "commondir");
    // Without a commondir file the named directory is not shared and is itself the answer.
    if (!common) return gitdir;
    return fs::path(*common).is_absolute() ? fs::path(*common) : gitdir / *common;
}

std::optional<fs::path> global_excludes_file(const fs::path& repo_git_dir) {
    const EnvSnapshot& env = process_env();
    const auto home = env.get("HOME");
    const auto xdg = env.get("XDG_CONFIG_HOME");
    // An empty XDG_CONFIG_HOME counts as unset. With no HOME either, the path stays empty and the
    // steps that use it are skipped.
    const fs::path xdg_dir = xdg && !xdg->empty() ? fs::path(*xdg) : home ? fs::path(*home) / ".config" : fs::path();
    std::vector<fs::path> configs;
    if (!xdg_dir.empty()) configs.push_back(xdg_dir / "git" / "config");
    if (home) configs.push_back(fs::path(*home) / ".gitconfig");
    // The repository's own configuration goes last because the loop below lets later files
    // override earlier ones. A file without the setting leaves the value found so far in place.
    if (!repo_git_dir.empty()) configs.push_back(repo_git_dir / "config");
    std::optional<std::string> setting;
    for (const fs::path& config : configs)
        if (auto value = excludes_file_setting(config)) setting = std::move(value);
    if (setting && !setting->empty()) return expand_user(*setting, home);
    // The default location is returned without a check that the file exists;
    // `IgnoreRules::from_file` turns a missing one into an empty rule list.
    if (!xdg_dir.empty()) return xdg_dir / "git" / "ignore";
    return std::nullopt;
}

}  // namespace quorvel::capabilities::world
