// Session log paths and the id-to-file-name rule.
#include "harness/session_log/log_paths.hpp"

#include <sys/stat.h>

#include "base/hash.hpp"
#include "base/utf8.hpp"

namespace quorvel::harness::session_log {

namespace fs = std::filesystem;

namespace log_paths_detail {

// Used both to build names and to recognise them. Another value would make logs already stored
// under a hashed name unreachable by their id.
constexpr std::size_t kHashDigits = 16;
// File names are limited to 255 bytes; a longer id keeps this much of its name, then its hash.
constexpr std::size_t kLongestKeptName = 200;

bool kept_as_is(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-';
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace log_paths_detail

using namespace log_paths_detail;

std::string sanitize_id(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    while (!id.empty()) {
        const utf8::Decoded step = utf8::decode(id);
        // The cast loses nothing, because kept_as_is admits ASCII alone. An underscore is replaced
        // by itself, so "a_b" comes out unchanged.
        out += step.valid && kept_as_is(step.scalar) ? static_cast<char>(step.scalar) : '_';
        id.remove_prefix(step.length);
    }
    return out;
}

std::string file_name(std::string_view id) {
    std::string name = sanitize_id(id);
    // The sanitized name is pure ASCII, so the cut cannot split a character. The longest result is
    // 200 + 1 + 16 + 6 = 223 bytes.
    if (name.size() > kLongestKeptName) name.resize(kLongestKeptName);
    // Comparing after the cut catches both changes: a 250-letter id needs no replacement but still
    // gets a hash. The hash covers the original id, not the shortened name.
    if (name != id) name += "-" + hash::sha256_hex(id).substr(0, kHashDigits);
    return name + ".jsonl";
}

bool stem_may_be_hashed(std::string_view stem) {
    // Must come first: on a shorter stem the subtractions below would wrap around.
    if (stem.size() < kHashDigits + 1) return false;
    const std::string_view tail = stem.substr(stem.size() - kHashDigits);
    if (stem[stem.size() - kHashDigits - 1] != '-') return false;
    for (char c : tail)
        if (!is_lower_hex(c)) return false;
    return true;
}

fs::path log_dir(const LogSettings& settings) { return settings.root / settings.bucket; }

fs::path session_file(const LogSettings& settings, std::string_view id) { return log_dir(settings) / file_name(id); }

fs::path legacy_session_file(const fs::path& root, std::string_view id) { return root / (sanitize_id(id) + ".jsonl"); }

bool path_exists(const fs::path& path) {
    // stat follows links, so a dangling link counts as absent, and a directory counts as present.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<fs::path> readable_file(const LogSettings& settings, std::string_view id) {
    fs::path primary = session_file(settings, id);
    // write_events may rename the flat log to the session path between these two checks, so both
    // can miss it; read_log therefore looks twice.
    if (path_exists(primary)) return primary;
    fs::path flat = legacy_session_file(settings.root, id);
    if (path_exists(flat)) return flat;
    return std::nullopt;
}

}  // namespace quorvel::harness::session_log
