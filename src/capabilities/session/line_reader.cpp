/*
 * Cuts a descriptor's bytes into lines through a fixed buffer. The buffer position outlives each
 * call, so bytes read past one line feed begin the next line.
 */
#include "capabilities/session/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "capabilities/session/files.hpp"

namespace quorvel::capabilities::session {

Result<bool> LineReader::next(std::string& line, std::size_t cap, const std::filesystem::path& path) {
    line.clear();
    while (line.size() < cap) {
        if (pos_ == len_) {
            ssize_t n;
            do n = ::read(fd_, buffer_, sizeof buffer_);
            while (n < 0 && errno == EINTR);
            if (n < 0) return io_error(path, errno);
            // A last line without a line feed is still returned; the call after it finds nothing
            // and gives false.
            if (n == 0) return !line.empty();
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
        }
        // With a cap of 10, 6 bytes already in `line` and 100 buffered, only 4 are searched and
        // taken.
        const std::size_t room = std::min(len_ - pos_, cap - line.size());
        const char* start = buffer_ + pos_;
        const char* lf = static_cast<const char*>(std::memchr(start, '\n', room));
        const std::size_t take = lf ? static_cast<std::size_t>(lf - start) + 1 : room;
        line.append(start, take);
        pos_ += take;
        if (lf) return true;
    }
    // The cap was reached before a line feed. The rest of the line stays unread for the next call,
    // so the caller has to detect the cut by size.
    return true;
}

}  // namespace quorvel::capabilities::session
