// The grep tool's file filter and smart case.
#include "capabilities/tools/grep_filter.hpp"

#include <unicode/uchar.h>

#include "base/utf8.hpp"
#include "capabilities/world/detail/resolve.hpp"

namespace quorvel::capabilities::tools::grep {

namespace fs = std::filesystem;

namespace {

// The index after an escape that starts at `at` (the backslash).
std::size_t grep_skip_escape(std::string_view p, std::size_t at) {
    std::size_t i = at + 1;
    if (i >= p.size()) return i;
    const char c = p[i++];
    // Braced forms run to their closing brace: for `\p{Lu}x` starting at 0 the brace is at 5 and
    // the result is 6. If it is unclosed, the escape takes the rest of the pattern, so none of it
    // counts as a letter.
    if ((c == 'p' || c == 'P' || c == 'x') && i < p.size() && p[i] == '{') {
        const std::size_t close = p.find('}', i);
        return close == std::string_view::npos ? p.size() : close + 1;
    }
    if (c == 'p' || c == 'P') return i < p.size() ? i + utf8::decode(p.substr(i)).length : i;
    if (c == 'x') return std::min(p.size(), i + 2);
    // i is already past c, so this steps back one byte to decode c whole; an escaped non-ASCII
    // character is then skipped in full, not cut after its first byte.
    return i - 1 + utf8::decode(p.substr(i - 1)).length;
}

bool grep_lower_ext_is_log(const fs::path& file) {
    const std::string ext = file.extension().native();
    // The extension includes its dot, so four bytes are needed: `app.LOG` gives `.LOG` and
    // matches, `app.log.1` gives `.1` and does not.
    if (ext.size() != 4) return false;
    auto lower = [](char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch); };
    return lower(ext[1]) == 'l' && lower(ext[2]) == 'o' && lower(ext[3]) == 'g';
}

}  // namespace

bool smart_case_insensitive(std::string_view p) {
    for (std::size_t i = 0; i < p.size();) {
        if (p[i] == '\\') {
            i = grep_skip_escape(p, i);
            continue;
        }
        if (p.compare(i, 4, "(?P<") == 0 || p.compare(i, 3, "(?<") == 0) {
            const std::size_t close = p.find('>', i);
            i = close == std::string_view::npos ? p.size() : close + 1;
            continue;
        }
        const utf8::Decoded d = utf8::decode(p.substr(i));
        if (d.scalar >= 'A' && d.scalar <= 'Z') return false;
        if (d.valid && d.scalar >= 0xC0 && u_isUUppercase(static_cast<UChar32>(d.scalar))) return false;
        i += d.length;
    }
    return true;
}

FileSkipFilter::FileSkipFilter(Settings settings, shell::sensitive_path::SensitivePaths policy)
    : settings_(std::move(settings)), policy_(std::move(policy)) {}

const std::vector<fs::path>& FileSkipFilter::data_dirs() const {
    // The list is built on first use under the once flag, so concurrent callers of the const
    // filter wait for it and do not see it half filled.
    std::call_once(data_dirs_once_, [this] {
        const fs::path& dir = policy_.data_dir();
        if (dir.empty()) return;
        data_dirs_.push_back(dir);
        // A data directory reached through a link is kept in both spellings, so files can be
        // compared with either.
        if (auto canonical = world::detail::canonical_or_none(dir); canonical && *canonical != dir)
            data_dirs_.push_back(*canonical);
    });
    return data_dirs_;
}

bool FileSkipFilter::operator()(const fs::path& file) const {
    if (settings_.skip_logs && grep_lower_ext_is_log(file)) return true;
    if (!settings_.sensitive_checks) return false;
    if (policy_.is_sensitive_path_argument(file)) {
        if (!settings_.explicit_target) return true;
        bool under_root = false;
        // An explicit target lifts the rule only for files under a named root; a sensitive file
        // outside all of them is still skipped.
        for (const fs::path& root : settings_.explicit_roots)
            if (world::detail::starts_with_components(file, root)) under_root = true;
        if (!under_root) return true;
    }
    // Naming the location does not lift this check: it also runs for files the explicit roots let
    // through.
    for (const fs::path& dir : data_dirs())
        if (shell::sensitive_path::is_product_credential_file(file, dir)) return true;
    return false;
}

}  // namespace quorvel::capabilities::tools::grep
