// Reading a text file of the user's or the project's with a size cap (instruction files and the like).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace quorvel::config {

inline constexpr std::size_t kTextFileCap = 1 << 20;

struct CappedText {
    std::string text;
    bool truncated = false;  // the file was longer than the cap
};

// The file's UTF-8 text, at most kTextFileCap bytes of it. Links are followed; anything that is
// not a regular file (checked on the path and on the opened file) is an invalid-input error "not
// a regular file". A longer file is cut at the cap, back to the last whole character; invalid
// UTF-8 in what is kept is an invalid-data error. Other failures are the system's, as they are.
Result<CappedText> read_text_capped(const std::filesystem::path& path);

}  // namespace quorvel::config
