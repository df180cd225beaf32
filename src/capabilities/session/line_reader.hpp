// Reading a session file line by line with every line's read capped, so one huge line costs the
// cap, not the line.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace quorvel::capabilities::session {

class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // False at the end of the file; `line` holds at most `cap` bytes, its line feed kept.
    Result<bool> next(std::string& line, std::size_t cap, const std::filesystem::path& path);

private:
    int fd_;
    char buffer_[65536];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

}  // namespace quorvel::capabilities::session
