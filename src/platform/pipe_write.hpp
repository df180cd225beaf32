// Writing to a pipe whose reader may already be gone, without the signal that would end this process.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel::platform {

struct PipeWrite {
    std::size_t written = 0;
    int error = 0;  // errno of a failed write (EAGAIN on a full non-blocking pipe, EPIPE once the reader is gone)
};

// One write(2) of `bytes` to `fd` with SIGPIPE held back for this thread; a SIGPIPE the write
// raised is taken, so a closed reader shows as EPIPE only.
PipeWrite write_without_sigpipe(int fd, std::string_view bytes);

}  // namespace quorvel::platform
