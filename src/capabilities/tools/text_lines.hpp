// Line-level text helpers the edit and search tools share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::capabilities::tools {

// Split at "\n", a "\r" before it dropped, no empty last line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);
// Leading and trailing Unicode white space removed.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_start_unicode(std::string_view text);
std::string_view trim_end_unicode(std::string_view text);
std::vector<std::string> trimmed_lines(std::string_view text);
// Trimmed, with every space and tab inside removed too.
std::vector<std::string> squeezed_lines(std::string_view text);
// Leading white-space characters (Unicode, counted in characters).
std::size_t indent_width(std::string_view line);
bool is_unicode_space(char32_t c);

inline constexpr std::size_t kMatchPreviewChars = 1000;
// A match line as a search result shows it: lossy UTF-8, cut at the first "\n" and then at the
// first "\r", at most 1,000 characters followed by "…" when longer.
std::string match_line_preview(std::string_view line_bytes);

}  // namespace quorvel::capabilities::tools
