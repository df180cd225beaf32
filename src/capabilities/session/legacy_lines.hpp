// Reading a legacy transcript (`<id>.jsonl`, one turn record a line) within the transcript limits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::capabilities::session {

// Hands every line, its line end removed, to `on_line` in file order. Stops with an error at the
// first limit passed (file size, line length, bytes or lines read), read failure, or error of
// `on_line`; the lines handed over before that stay handed over. Returns the bytes read.
Result<std::uint64_t> read_legacy_lines(const std::filesystem::path& file,
                                        const std::function<Result<void>(std::string_view line)>& on_line);

}  // namespace quorvel::capabilities::session
