// The protected-path test; Windows system folders are matched as text, whatever the platform.
#include "capabilities/shell/protected_paths.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "capabilities/shell/path_prefix.hpp"
#include "capabilities/tools/tool_paths.hpp"

namespace quorvel::capabilities::shell::permission_rules {

namespace detail {

// Decides whether a path is protected by a fixed run of tests that ends at the first match.
// Windows folders are compared as lower-cased text with forward slashes, the user data directory
// and the home's key directories as prefixes of normalized paths, and the last component by exact
// name, then by extension. No state is kept between calls.
constexpr std::array<std::string_view, 5> kWindowsSystemDirs = {
    "c:/windows", "c:/program files", "c:/program files (x86)", "c:/programdata", "c:/perflogs"};
constexpr std::array<std::string_view, 3> kHomeKeyDirs = {".ssh", ".aws", ".gnupg"};
constexpr std::array<std::string_view, 14> kProtectedNames = {
    ".bashrc", ".bash_profile", ".zshrc", ".zprofile", ".zshenv", ".npmrc", ".pypirc",
    ".env", ".env.local", "credentials", "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"};
constexpr std::array<std::string_view, 7> kProtectedExtensions = {"pem", "key", "p12", "pfx", "der", "crt", "cer"};

// Folds ASCII letters only, which is enough because the folder and extension tables hold
// lower-case ASCII with '/' as separator.
std::string lower_slashed(std::string text) {
    for (char& c : text) {
        if (c == '\\') c = '/';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool under_windows_system_dir(const std::filesystem::path& path) {
    const std::string text = lower_slashed(path.string());
    for (std::string_view dir : kWindowsSystemDirs) {
        if (text.size() < dir.size() || std::string_view(text).substr(0, dir.size()) != dir) continue;
        // A prefix counts only at a component boundary: `C:\Windows\System32` becomes
        // `c:/windows/system32` and matches, while in `c:/windows.old` the next character is '.'
        // and it does not.
        if (text.size() == dir.size() || text[dir.size()] == '/') return true;
    }
    return false;
}

}  // namespace detail

bool is_protected_path(const std::filesystem::path& user_data_dir, const std::filesystem::path& path) {
    if (detail::under_windows_system_dir(path)) return true;
    const std::filesystem::path normal = path.lexically_normal();
    if (!user_data_dir.empty() && is_at_or_under(normal, user_data_dir.lexically_normal())) return true;
    if (auto home = tools::home_dir()) {
        const std::filesystem::path home_normal = home->lexically_normal();
        for (std::string_view dir : detail::kHomeKeyDirs)
            if (is_at_or_under(normal, home_normal / dir)) return true;
    }
    // The home's own start-up and key files are covered too: the names count wherever they lie.
    std::filesystem::path name = normal.filename();
    // A path with a trailing slash has an empty filename, so `/x/.env/` is judged by the name of
    // its parent path, `.env`.
    if (name.empty()) name = normal.parent_path().filename();
    const std::string name_text = name.string();
    if (std::find(detail::kProtectedNames.begin(), detail::kProtectedNames.end(), name_text) !=
        detail::kProtectedNames.end())
        return true;
    const auto dot = name_text.rfind('.');
    // A dot at position 0 starts a dotfile name, not an extension. `server.PEM` has its dot at 6
    // and yields `pem`, which is listed.
    if (dot != std::string::npos && dot > 0) {
        const std::string extension = detail::lower_slashed(name_text.substr(dot + 1));
        if (std::find(detail::kProtectedExtensions.begin(), detail::kProtectedExtensions.end(), extension) !=
            detail::kProtectedExtensions.end())
            return true;
    }
    return false;
}

}  // namespace quorvel::capabilities::shell::permission_rules
