// The texts read_file builds: numbered lines, windows within the output budget, continuation
// notices, multi-range reads, the skeleton of large sources and the hints for non-text files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/tools/tool_args.hpp"

namespace quorvel::capabilities::tools::read_file {

inline constexpr std::size_t kDefaultWindow = 1500;
inline constexpr std::size_t kSingleBudget = 51'200;
inline constexpr std::size_t kMultiBudget = 51'040;
inline constexpr std::size_t kLineCut = 2000;
inline constexpr std::uint64_t kMaxFileBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxImageBytes = 4ull << 20;
inline constexpr std::size_t kBinarySample = 8192;
inline constexpr std::size_t kSkeletonThreshold = 301;
inline constexpr std::size_t kPlainNoticeFrom = 43'073;

std::string format_line(std::size_t number, std::string_view line);
std::string continuation_notice(std::string_view file_path, std::size_t start, std::size_t last, std::size_t total,
                                std::size_t limit);
// Lines start … within the window and the byte budget, with the footer.
std::string single_window(std::string_view file_path, const std::vector<std::string_view>& lines, std::size_t start,
                          std::size_t limit);
std::string multi_range(std::string_view file_path, const std::vector<std::string_view>& lines,
                        const std::vector<tool_args::RangeArg>& ranges);
// The outline of a large source file, or none when its language has no outline.
std::optional<std::string> skeleton(std::string_view file_path, const std::filesystem::path& resolved,
                                    std::string_view text, const std::vector<std::string_view>& lines);
std::string non_text_hint(const std::filesystem::path& resolved, std::string_view file_path);
bool looks_binary(std::string_view bytes);
// The path for a POSIX shell: single quotes, each inner quote written '\''.
std::string shell_quote(std::string_view text);

}  // namespace quorvel::capabilities::tools::read_file
