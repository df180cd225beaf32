// A narrow unified-diff reader and an exact hunk applier: in-place edits of existing text files at
// confined relative paths, applied with no fuzz, no offset search and no whitespace tolerance.
// Pure functions; failures are plain texts (Error::message) that callers report unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvel::capabilities::tools::unified_patch {

inline constexpr std::size_t kMaxFiles = 256;
inline constexpr std::size_t kMaxHunksPerFile = 20000;

struct PatchHunk {
    // Lines keep their terminator ("\n" or "\r\n"); only the last line of a side may lack it.
    std::vector<std::string> old_lines;
    std::vector<std::string> new_lines;
    std::uint64_t old_start = 0;
    std::uint64_t new_start = 0;

    bool operator==(const PatchHunk&) const = default;
};

struct FilePatch {
    std::string path;  // relative, '/'-separated, as written after the a/ or b/ prefix
    std::vector<PatchHunk> hunks;

    bool operator==(const FilePatch&) const = default;
};

struct HunkRange {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
};

// The text must already be valid UTF-8 and of bounded size.
Result<std::vector<FilePatch>> parse_patch(std::string_view text);
// The whole new text of the file, or why the hunks do not sit exactly on `source`.
Result<std::string> apply_file_patch(const FilePatch& file, std::string_view source);

// Steps whose messages reach results.
Result<std::string> parse_file_header(std::string_view line, std::string_view prefix);
Result<HunkRange> parse_hunk_range(std::string_view word, char sign);
std::string hunk_conflict_message(std::string_view path, std::uint64_t old_start, std::size_t hunk_number,
                                  std::size_t old_line_count);

// `text` cut after every "\n"; a final piece without one is a line too, an empty text has none.
std::vector<std::string_view> lines_with_endings(std::string_view text);

}  // namespace quorvel::capabilities::tools::unified_patch
