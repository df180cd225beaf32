// Line diffs by the Myers algorithm under a deadline (past it the diff gets coarser but stays
// correct), and their unified rendering.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::capabilities::tools {

enum class DiffOp { Equal, Delete, Insert };

struct DiffLine {
    DiffOp op;
    std::size_t a;  // index in the old lines (Equal, Delete)
    std::size_t b;  // index in the new lines (Equal, Insert)
};

// Each line keeps its line ending.
std::vector<std::string_view> lines_with_endings(std::string_view text);

std::vector<DiffLine> diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                                 std::chrono::steady_clock::time_point deadline);

// Hunks with `context` lines around changes, headed "@@ -a,n +b,m @@", without file headers.
std::string unified_hunks(std::string_view before, std::string_view after, std::size_t context,
                          std::chrono::milliseconds budget);

}  // namespace quorvel::capabilities::tools
