// Component-wise directory prefixes of paths.
#include "capabilities/shell/path_prefix.hpp"

namespace quorvel::capabilities::shell {

std::optional<std::filesystem::path> strip_dir_prefix(const std::filesystem::path& path,
                                                      const std::filesystem::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d) {
        // A trailing separator shows up as an empty last component.
        if (d->empty() && std::next(d) == dir.end()) break;
        if (p == path.end() || *p != *d) return std::nullopt;
        ++p;
    }
    std::filesystem::path rest;
    for (; p != path.end(); ++p)
        if (!p->empty()) rest /= *p;
    return rest;
}

bool is_at_or_under(const std::filesystem::path& path, const std::filesystem::path& dir) {
    return !dir.empty() && strip_dir_prefix(path, dir).has_value();
}

}  // namespace quorvel::capabilities::shell
