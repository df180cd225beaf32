// Scope checks of a delegated agent's file tool calls.
#include "capabilities/tools/scope_gate.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "capabilities/shell/path_prefix.hpp"
#include "capabilities/tools/tool_paths.hpp"
#include "capabilities/tools/write_approval.hpp"

namespace quorvel::capabilities::tools::scope_gate {

namespace fs = std::filesystem;

namespace detail {

// Decides whether a file tool call of a delegated agent stays inside its declared scope. A path
// argument is first made relative to the working directory, both by its text and by following
// links, and the result is then tested for .git components and against the scope patterns.
// ScopeMatcher holds the compiled patterns, and check_file_path_call runs the steps in order,
// answering nothing when the call may go on and a refusal text otherwise. The later tests expect
// the relative path produced by the first step, not the raw argument.
constexpr std::string_view kScopeDirChars = "*?[]{}";

// The parts are views into the argument, which must outlive them. Empty components are kept:
// "src/a" gives "src" and "a", "src/" gives "src" and "", and an empty text gives one empty part.
std::vector<std::string_view> split_components(std::string_view relative) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t slash = relative.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
        parts.push_back(relative.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

// The remainder of `path` under `dir`, none when it is not there.
std::optional<fs::path> remainder_under(const fs::path& path, const fs::path& dir) {
    return shell::strip_dir_prefix(path, dir);
}

}  // namespace detail

ScopeMatcher ScopeMatcher::from_patterns(const std::vector<std::string>& patterns) {
    ScopeMatcher matcher;
    // An empty list is widened to the whole working directory. A list whose patterns all fail to
    // compile is not: it leaves no globs, and matches() then refuses every path.
    const std::vector<std::string> all = patterns.empty() ? std::vector<std::string>{"**"} : patterns;
    for (const std::string& pattern : all) {
        if (!matcher.text_.empty()) matcher.text_ += ", ";
        // The text is extended before the pattern is compiled, so a refusal also quotes a pattern
        // that was left out of the globs.
        matcher.text_ += pattern;
        if (auto glob = world::Glob::compile(pattern)) matcher.globs_.push_back(std::move(*glob));
        if (pattern == "**") {
            matcher.directories_.emplace_back();
        } else if (pattern.ends_with("/**")) {
            std::string dir = pattern.substr(0, pattern.size() - 3);
            if (!dir.empty() && dir.find_first_of(detail::kScopeDirChars) == std::string::npos)
                matcher.directories_.push_back(std::move(dir));
        }
    }
    return matcher;
}

// A path is in scope as soon as one pattern takes it. "**" is accepted by its text, without asking
// the glob.
bool ScopeMatcher::matches(std::string_view relative) const {
    return std::any_of(globs_.begin(), globs_.end(), [&](const world::Glob& g) {
        return g.pattern() == "**" || g.matches(relative);
    });
}

// Works on the text alone and never looks at the disk, so it cannot see that a component is a
// link. For example, "/a/./b/../c" gives "/a/c", "/../a" gives "/a", "../x/../y" gives "../y", and
// "a/.." gives an empty path.
fs::path normalize_lexically(const fs::path& path) {
    fs::path out = path.root_path();
    std::vector<fs::path> parts;
    for (const fs::path& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A kept ".." must not be removed by the next one, or "../.." would collapse to
            // nothing instead of climbing two levels.
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!path.has_root_path()) parts.push_back(part);  // a relative path keeps leading ".."
            continue;
        }
        parts.push_back(part);
    }
    for (const fs::path& part : parts) out /= part;
    return out;
}

fs::path canonicalize_lenient(const fs::path& path) {
    auto resolved = write_approval::resolve_missing_ok(path);
    return resolved ? *resolved : path;
}

std::optional<std::string> relative_to_workdir(const fs::path& working_dir, std::string_view path) {
    const fs::path wd = normalize_lexically(working_dir);
    const fs::path joined = resolve_tool_path(path, working_dir);
    // The first of two tests: a path that leaves the directory by its text is refused even if
    // links would lead it back in.
    if (!detail::remainder_under(normalize_lexically(joined), wd)) return std::nullopt;
    // The ".." after a link applies to where the link led, as when the file is written; dropping
    // it lexically first would name another file than the one the write reaches.
    const fs::path real_wd = normalize_lexically(canonicalize_lenient(wd));
    // The working directory is resolved as well as the target. If it were itself reached through a
    // link, a resolved target would not begin with the unresolved directory.
    const fs::path real_target = normalize_lexically(canonicalize_lenient(joined));
    // With a link "out" in the working directory that leads to /etc, "out/x" passes the first test
    // but resolves to /etc/x and is refused here. With a link "docs" to "src", "docs/a" comes back
    // as "src/a", so the scope is judged by where the file really is.
    auto rest = detail::remainder_under(real_target, real_wd);
    if (!rest) return std::nullopt;
    // Here "\" is part of a name, not a separator: the text keeps it, so a name such as `src\x` at
    // the top is not taken for a path under src/.
    return rest->generic_string();
}

// Compares whole components, so "a/.git/hooks/x" is found while ".gitignore" is not.
bool touches_git_dir(std::string_view relative) {
    const auto parts = detail::split_components(relative);
    return std::find(parts.begin(), parts.end(), ".git") != parts.end();
}

// Compares components rather than characters, so "src" covers "src/a" but not "srcx/a". Entries
// need to be written without a trailing slash, because "src/" splits into "src" and "" and does
// not cover "src/a". An empty list covers nothing.
bool within_scope_prefixes(const std::vector<std::string>& entries, std::string_view relative) {
    const auto path_parts = detail::split_components(relative);
    return std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
        // Needed because an empty entry splits into one empty component, which would not equal the
        // first component of a path such as "src/a".
        if (entry.empty()) return true;
        const auto entry_parts = detail::split_components(entry);
        // The length test must come first: std::equal reads as many path parts as the entry has
        // and would run past the end of a shorter path.
        return entry_parts.size() <= path_parts.size() &&
               std::equal(entry_parts.begin(), entry_parts.end(), path_parts.begin());
    });
}

std::string no_usable_path_message(std::string_view tool, std::string_view argument) {
    return "team " + std::string(tool) + " call has no usable `" + std::string(argument) +
           "`; cannot verify it is within scope.";
}

std::string outside_workdir_message(std::string_view tool, std::string_view path) {
    return "team " + std::string(tool) + " out of scope: " + std::string(path) + " is outside the working directory.";
}

std::string git_denied_message(std::string_view tool, std::string_view relative) {
    return "team " + std::string(tool) + " denied: " + std::string(relative) +
           " writes into a .git directory. Git internals (hooks, config) can run shell on the next git command and "
           "are never writable by a team child, whatever the scope.";
}

std::string worker_out_of_scope_message(std::string_view relative, std::string_view scope) {
    return "worker edit out of scope: " + std::string(relative) + " is not within the declared scope [" +
           std::string(scope) + "]. To change it, re-dispatch this worker with a wider scope that includes it.";
}

std::string member_out_of_scope_message(std::string_view tool, std::string_view relative, std::string_view scope) {
    return "team " + std::string(tool) + " out of scope: " + std::string(relative) +
           " is not within the declared scope [" + std::string(scope) +
           "]. Re-dispatch this member with a wider scope if it needs that path.";
}

std::optional<std::string> check_file_path_call(const CheckContext& context, std::string_view tool,
                                                std::string_view arguments) {
    // Bad JSON gives a discarded value instead of an exception. That value is no object, so it
    // ends in the same refusal as a missing file_path.
    const nlohmann::json document = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
    const auto member = document.is_object() ? document.find("file_path") : document.end();
    // An empty path names the working directory itself, no file: nothing to verify.
    if (member == document.end() || !member->is_string() || member->get_ref<const std::string&>().empty())
        return no_usable_path_message(tool, "file_path");
    const std::string& path = member->get_ref<const std::string&>();
    auto relative = relative_to_workdir(context.working_dir, path);
    if (!relative) return outside_workdir_message(tool, path);
    // Tested before the scope, so that even "**" does not open .git to other tools. A read_file
    // call skips this test but still has to match the scope below.
    if (tool != "read_file" && touches_git_dir(*relative)) return git_denied_message(tool, *relative);
    if (context.matcher.matches(*relative)) return std::nullopt;
    return worker_out_of_scope_message(*relative, context.matcher.text());
}

}  // namespace quorvel::capabilities::tools::scope_gate
