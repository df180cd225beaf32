// Resolving tool path arguments.
#include "capabilities/tools/tool_paths.hpp"

#include <cctype>

#include "base/env.hpp"
#include "base/utf8.hpp"
#include "capabilities/tools/text_lines.hpp"

namespace quorvel::capabilities::tools {

// Turns a path argument into a path using only its text, HOME and a base directory.
// resolve_tool_path tries expand_home first, then keeps a path the system calls absolute, and
// joins the rest onto the base. Text such as "~name/x" is not a home path and is joined like any
// relative one.
std::optional<std::string_view> strip_home_prefix(std::string_view path) {
    if (path == "~") return std::string_view();
    if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) return path.substr(2);
    return std::nullopt;
}

std::optional<std::filesystem::path> home_dir() {
    auto home = process_env().get("HOME");
    if (!home || home->empty()) return std::nullopt;
    return std::filesystem::path(*home);
}

std::optional<std::filesystem::path> expand_home(std::string_view path) {
    auto rest = strip_home_prefix(path);
    if (!rest) return std::nullopt;
    auto home = home_dir();
    // Without HOME, "~/x" is not expanded, and resolve_tool_path then joins it onto the base as a
    // plain name.
    if (!home) return std::nullopt;
    while (!rest->empty() && (rest->front() == '/' || rest->front() == '\\')) rest->remove_prefix(1);
    // Leading separators were removed because joining an absolute path would discard the home
    // directory. Joining an empty rest would add a trailing separator.
    if (rest->empty()) return home;
    return *home / *rest;
}

bool is_absolute_path(std::string_view path) {
    if (std::filesystem::path(path).is_absolute()) return true;
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
        (path[2] == '\\' || path[2] == '/'))
        return true;
    return path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
}

std::filesystem::path resolve_tool_path(std::string_view path, const std::filesystem::path& base) {
    if (auto home = expand_home(path)) return *home;
    // A drive or UNC text names nothing on this system: kept as given it would be read relative
    // to the process's own directory, so it is joined onto the base like any relative path.
    const std::filesystem::path given(path);
    if (is_absolute_path(path) && given.is_absolute()) return given;
    return base / given;
}

std::vector<std::string> resolved_path_list(const std::vector<std::string>& paths, const std::filesystem::path& base) {
    std::vector<std::string> out;
    for (const std::string& path : paths) {
        // Blank entries are dropped, so positions in the result may not match those in `paths`.
        if (trim_unicode(path).empty()) continue;
        out.push_back(utf8::decode_lossy(resolve_tool_path(path, base).native()));
    }
    return out;
}

}  // namespace quorvel::capabilities::tools
