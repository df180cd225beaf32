// Containment, scope keys and protected targets for the write and shell approval gates.
#include "capabilities/tools/write_approval.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <system_error>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/shell/path_prefix.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/tools/tool_paths.hpp"

namespace quorvel::capabilities::tools::write_approval {

namespace fs = std::filesystem;

namespace detail {

// Decides whether the paths a tool call names stay inside the workspace or a temporary folder,
// builds the key for the folders they write to, and recognises protected targets.
// check_write_paths joins the first two: it derives the key, gathers the permitted roots and tests
// every path against them. Containment compares resolved paths with canonical roots, so links on
// both sides are followed before the comparison. is_protected_target stands apart: it resolves no
// links itself and gives its verdict without regard to the roots.
constexpr int kMaxLinks = 40;  // as the kernel's own limit

constexpr std::array<std::string_view, 5> kWindowsRoots = {"c:/windows", "c:/program files",
                                                           "c:/program files (x86)", "c:/programdata", "c:/perflogs"};
constexpr std::array<std::string_view, 6> kSystemRoots = {"/etc", "/usr", "/bin", "/sbin", "/lib", "/boot"};
constexpr std::array<std::string_view, 3> kHomeKeyDirs = {".ssh", ".aws", ".gnupg"};
constexpr std::array<std::string_view, 15> kProtectedNames = {
    ".bashrc", ".bash_profile", ".profile", ".zshrc", ".zprofile", ".zshenv", ".npmrc", ".pypirc",
    ".env", ".env.local", "credentials", "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"};
constexpr std::array<std::string_view, 7> kKeyExtensions = {"pem", "key", "p12", "pfx", "der", "crt", "cer"};

bool under_windows_root(const fs::path& path) {
    // Lower case and forward slashes bring "C:\Windows\System32" to the form of the table entries,
    // on any host platform.
    std::string text = quorvel::text::ascii_lower(path.string());
    std::replace(text.begin(), text.end(), '\\', '/');
    return std::any_of(kWindowsRoots.begin(), kWindowsRoots.end(), [&](std::string_view root) {
        // The character after the root must be a slash or the end of the text; otherwise
        // "c:/windowsold" would match "c:/windows".
        return text.starts_with(root) && (text.size() == root.size() || text[root.size()] == '/');
    });
}

bool through_git_folder(const fs::path& path) {
    // Whole components are compared, so "/w/.git/config" matches and "/w/.gitignore" does not.
    return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".git"; });
}

fs::path absolute_of(const fs::path& path) {
    if (path.is_absolute()) return path;
    std::error_code ec;
    fs::path out = fs::absolute(path, ec);
    return ec ? path : out;
}

std::optional<fs::path> canonical_root(const fs::path& dir) {
    std::error_code ec;
    // fs::canonical requires the folder to exist, so a missing one gives no root, unlike
    // resolve_missing_ok, which accepts missing components.
    fs::path out = fs::canonical(absolute_of(dir), ec);
    if (ec) return std::nullopt;
    return out;
}

// Without trailing separators, so "/var/" names /var and its folder is "/".
fs::path without_trailing_separator(fs::path path) {
    while (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
    return path;
}

}  // namespace detail

std::optional<fs::path> resolve_missing_ok(const fs::path& path) {
    if (path.empty()) return std::nullopt;
    const fs::path start = detail::absolute_of(path);
    const fs::path relative = start.relative_path();
    std::deque<fs::path> todo(relative.begin(), relative.end());
    fs::path current = start.root_path();
    int links = 0;
    while (!todo.empty()) {
        const fs::path part = std::move(todo.front());
        todo.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // At the root, parent_path returns the root again, so surplus ".." components cannot
            // climb above it.
            current = current.parent_path();
            continue;
        }
        fs::path next = current / part;
        std::error_code ec;
        // A component that does not exist is not a link, so it falls through and is appended as
        // written.
        if (fs::is_symlink(fs::symlink_status(next, ec))) {
            // The count covers the whole path, not one chain: the 41st link followed ends the walk
            // without a result, which is also what stops a loop.
            if (++links > detail::kMaxLinks) return std::nullopt;
            const fs::path target = fs::read_symlink(next, ec);
            if (ec) return std::nullopt;
            const fs::path rel = target.relative_path();
            // The target's components go in front of the remaining ones, so links inside the
            // target are resolved as well and the rest of the path applies to where the link led.
            todo.insert(todo.begin(), rel.begin(), rel.end());
            // `current` has not advanced to the link itself, so a relative target continues from
            // the folder that holds the link. An absolute one restarts from its root.
            if (target.is_absolute()) current = target.root_path();
            continue;
        }
        current = std::move(next);
    }
    return current;
}

const Roots& temp_roots() {
    // A function-local static is initialised once, even with concurrent callers, so a temporary
    // folder that changes or appears later is not noticed.
    static const Roots roots = [] {
        Roots out;
        std::error_code ec;
        const fs::path system = fs::temp_directory_path(ec);
        // A failed lookup becomes an empty path, which the loop skips. The search before push_back
        // avoids a repeat when the system folder is itself /tmp.
        for (const fs::path& dir : {ec ? fs::path() : system, fs::path("/tmp")}) {
            if (dir.empty()) continue;
            if (auto root = detail::canonical_root(dir); root && std::find(out.begin(), out.end(), *root) == out.end())
                out.push_back(std::move(*root));
        }
        return out;
    }();
    return roots;
}

bool within_roots(std::string_view path, const fs::path& base, const Roots& roots) {
    if (roots.empty()) return false;
    const auto real = resolve_missing_ok(resolve_tool_path(path, base));
    // A path that cannot be resolved counts as outside.
    if (!real) return false;
    return std::any_of(roots.begin(), roots.end(),
                       [&](const fs::path& root) { return shell::is_at_or_under(*real, root); });
}

bool inside_workspace(std::string_view path, const fs::path& base, const fs::path& workspace) {
    auto root = detail::canonical_root(workspace);
    return root && within_roots(path, base, Roots{*root});
}

bool inside_temp_dir(std::string_view path, const fs::path& base) { return within_roots(path, base, temp_roots()); }

std::string scope_directory(std::string_view path, const fs::path& base) {
    const fs::path target = detail::without_trailing_separator(resolve_tool_path(path, base));
    fs::path dir;
    const fs::path name = target.filename();
    // For a target ending in "..", the textual parent would be the wrong folder: /w/a/.. names /w,
    // whose folder is /, while its textual parent is /w/a. The whole target is therefore resolved
    // before its parent is taken.
    if (name == "." || name == "..") {
        // The folder that holds what the path finally names.
        dir = resolve_missing_ok(target).value_or(target).parent_path();
    } else {
        // A bare root has no relative part and serves as its own folder. If resolution fails, the
        // folder is used as written, so a key still results.
        dir = target.has_relative_path() ? target.parent_path() : target;
        dir = resolve_missing_ok(dir).value_or(dir);
    }
    return quorvel::utf8::decode_lossy(dir.string());
}

std::string approval_scope_key(std::string_view tool, const std::vector<std::string>& paths, const fs::path& base) {
    if (paths.empty() || tool == "search_replace") return std::string(tool) + "::";
    std::vector<std::string> keys;
    keys.reserve(paths.size());
    for (const std::string& path : paths) keys.push_back(std::string(kWriteDirPrefix) + scope_directory(path, base));
    // Sorting makes the key independent of argument order and brings equal entries together, which
    // std::unique needs. Files in /w/b, /w/a and /w/b again give "writedir::/w/a+writedir::/w/b".
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::string joined;
    for (const std::string& key : keys) {
        if (!joined.empty()) joined += '+';
        joined += key;
    }
    return joined;
}

WriteCheck check_write_paths(std::string_view tool, const std::vector<std::string>& paths, const fs::path& base,
                             const fs::path& workspace) {
    WriteCheck out;
    out.scope_key = approval_scope_key(tool, paths, base);
    // This return is needed because all_of is true for an empty list; `inside` must stay false
    // when no path is named. The key is already set by then.
    if (paths.empty()) return out;
    const auto root = detail::canonical_root(workspace);
    // This is a copy, so adding the workspace does not change the shared list. If the workspace
    // cannot be canonicalised, the temporary folders alone remain permitted.
    Roots roots = temp_roots();
    if (root) roots.push_back(*root);
    out.inside = std::all_of(paths.begin(), paths.end(), [&](const std::string& path) {
        return !quorvel::text::is_blank(path) && within_roots(path, base, roots);
    });
    return out;
}

bool is_protected_target(const fs::path& path, const fs::path& user_data_dir) {
    if (detail::under_windows_root(path)) return true;
    // Normalising first makes /w/../etc/passwd match /etc. Nothing is looked up here, so a link
    // into /etc is seen under its own name.
    const fs::path normal = path.lexically_normal();
    if (std::any_of(detail::kSystemRoots.begin(), detail::kSystemRoots.end(),
                    [&](std::string_view root) { return shell::is_at_or_under(normal, fs::path(root)); }))
        return true;
    if (shell::sensitive_path::is_product_credential_file(normal, user_data_dir.lexically_normal())) return true;
    // Without a known home directory this check is passed over, and the remaining ones still run.
    if (auto home = home_dir()) {
        const fs::path home_normal = home->lexically_normal();
        for (std::string_view dir : detail::kHomeKeyDirs)
            if (shell::is_at_or_under(normal, home_normal / dir)) return true;
    }
    if (detail::through_git_folder(normal)) return true;
    const std::string name = detail::without_trailing_separator(normal).filename().string();
    if (std::find(detail::kProtectedNames.begin(), detail::kProtectedNames.end(), name) != detail::kProtectedNames.end())
        return true;
    const auto dot = name.rfind('.');
    // A leading dot does not begin an extension, so a file named just ".pem" is not matched here.
    // Otherwise the last dot counts, in any letter case: "server.old.PEM" gives "pem".
    if (dot == std::string::npos || dot == 0) return false;
    const std::string extension = quorvel::text::ascii_lower(name.substr(dot + 1));
    return std::find(detail::kKeyExtensions.begin(), detail::kKeyExtensions.end(), extension) !=
           detail::kKeyExtensions.end();
}

}  // namespace quorvel::capabilities::tools::write_approval
