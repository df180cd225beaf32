// How every file tool shows a path.
#include "capabilities/tools/display_path.hpp"

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"

namespace quorvel::capabilities::tools {

// Turns paths into display text, either whole or relative to a base directory. The whole form
// strips a Windows extended-length prefix and flips backslashes; the relative form compares
// component lists, so "/w/ab" is not taken to lie under "/w/a". Both decode lossily, so a name
// with invalid bytes still gives text.
std::string display_path_text(std::string_view text) {
    std::string out = utf8::decode_lossy(text);
    // The UNC form must be tested first because the shorter prefix also matches it.
    // `\\?\UNC\srv\x` loses 8 characters, regains two backslashes and ends as `//srv/x`.
    if (out.rfind("\\\\?\\UNC\\", 0) == 0) out = "\\\\" + out.substr(8);
    else if (out.rfind("\\\\?\\", 0) == 0) out = out.substr(4);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string display_path(const std::filesystem::path& path) { return display_path_text(path.native()); }

namespace detail {

// The path's components with empty ones and inner "." dropped, as a component-wise comparison
// sees them.
std::vector<std::string_view> display_components(std::string_view path) {
    // The parts are views into `path`, so its storage must outlive the result.
    std::vector<std::string_view> parts;
    if (!path.empty() && path.front() == '/') parts.emplace_back("/");
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(at, end - at);
        // A "." is kept only as the very first component: "./a/./b" gives ".", "a", "b".
        if (!part.empty() && (part != "." || (parts.empty() && at == 0))) parts.push_back(part);
        at = end + 1;
    }
    return parts;
}

}  // namespace detail

std::string relative_display(const std::filesystem::path& path, const std::filesystem::path& base) {
    const auto whole = detail::display_components(path.native());
    const auto prefix = detail::display_components(base.native());
    // The size test must come first, since std::equal reads as many elements from `whole` as
    // `prefix` has.
    if (prefix.size() > whole.size() || !std::equal(prefix.begin(), prefix.end(), whole.begin()))
        return utf8::decode_lossy(path.native());
    std::string rest;
    for (std::size_t i = prefix.size(); i < whole.size(); ++i) {
        if (!rest.empty()) rest += '/';
        rest += whole[i];
    }
    return utf8::decode_lossy(rest);
}

}  // namespace quorvel::capabilities::tools
