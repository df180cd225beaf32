// Looking a program up on a PATH value, trusting only absolute entries.
#include "platform/path_search.hpp"

#include <unistd.h>

#include <system_error>

namespace quorvel::platform {

namespace fs = std::filesystem;

// Both searches split the PATH value into its absolute entries and return the first one, in PATH
// order, that holds the name as an executable file. The variant with an excluded tree drops
// entries under that tree before it tests a candidate. Nothing is cached, so each search sees the
// file system as it is at that moment.
std::vector<fs::path> absolute_path_entries(std::string_view path_value) {
    std::vector<fs::path> entries;
    while (true) {
        const auto colon = path_value.find(':');
        // With no colon left, substr takes the whole remainder as the last entry.
        // "/usr/bin::bin:/opt/x" yields /usr/bin and /opt/x.
        const std::string_view entry = path_value.substr(0, colon);
        if (!entry.empty() && entry.front() == '/') entries.emplace_back(entry);
        if (colon == std::string_view::npos) break;
        path_value.remove_prefix(colon + 1);
    }
    return entries;
}

bool is_executable_file(const fs::path& candidate) {
    std::error_code ec;
    // Directories often carry the execute bit too, so access alone would accept them; the
    // error_code overload turns a failed lookup into false instead of an exception.
    return fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_in_path(std::string_view name, std::string_view path_value) {
    for (auto& entry : absolute_path_entries(path_value)) {
        fs::path candidate = entry / name;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

namespace detail {

// Compares whole path components after resolving symlinks and dots, so under /w/app the entry
// /w/app/bin matches but /w/app2 does not. The root itself counts as inside.
bool path_search_lies_under(const fs::path& entry, const fs::path& root) {
    std::error_code ec;
    const fs::path a = fs::weakly_canonical(entry, ec);
    const fs::path b = fs::weakly_canonical(root, ec);
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty()) continue;  // a trailing separator
        if (ai == a.end() || *ai != *bi) return false;
    }
    return true;
}

}  // namespace detail

std::optional<fs::path> find_in_path_outside(std::string_view name, std::string_view path_value,
                                             const fs::path& untrusted) {
    for (auto& entry : absolute_path_entries(path_value)) {
        // An empty `untrusted` excludes nothing.
        if (!untrusted.empty() && detail::path_search_lies_under(entry, untrusted)) continue;
        fs::path candidate = entry / name;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace quorvel::platform
