// Log file set-up.
#include "base/log_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "base/atomic_file.hpp"

namespace quorvel::log {

// Prepares the log file at start-up and hands its descriptor to install(). init_file_logging runs
// the steps in order: create the folder, rotate, open, write the session-start line, install.
// Rotation has to come before the open, because an open descriptor would follow the renamed file.
std::filesystem::path log_file_path(const std::filesystem::path& home) {
    return home / "logs" / "quorvel.log";
}

bool rotate_if_large(const std::filesystem::path& log) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(log, ec);
    // A missing log sets `ec` and so counts as nothing to rotate.
    if (ec || size <= kRotateAboveBytes) return false;
    std::filesystem::path old = log;
    old += ".old";
    std::filesystem::rename(log, old, ec);
    return !ec;
}

std::string session_start_line(Clock::WallTime now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return "--- quorvel session start (unix=" + std::to_string(seconds < 0 ? 0 : seconds) + ") ---\n";
}

bool init_file_logging(const std::filesystem::path& home, const Filter& filter, const Clock& clock) {
    const auto path = log_file_path(home);
    if (!create_directories(path.parent_path(), /*private_dirs=*/true)) return false;
    rotate_if_large(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string start = session_start_line(clock.wall_now());
    ssize_t written;
    do {
        // Written before install(), so the line precedes this process's records. A failed write
        // does not stop logging.
        written = ::write(fd, start.data(), start.size());
    } while (written < 0 && errno == EINTR);
    // install() owns `fd` from here, even when it returns false.
    return install(filter, fd);
}

}  // namespace quorvel::log
