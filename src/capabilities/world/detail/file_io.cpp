// Blocking file reads and replacing writes of the local world, on base's file reader and
// atomic writer.
#include "capabilities/world/detail/file_io.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "base/atomic_file.hpp"
#include "base/read_file.hpp"

namespace quorvel::capabilities::world::detail {

namespace fs = std::filesystem;

namespace {

WorldError world_not_regular(const fs::path& path) {
    return WorldError{WorldErrorKind::Io, path_text(path) + " is not a regular file"};
}

}  // namespace

WorldResult<std::string> read_file_bytes(const fs::path& resolved) {
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0)
        return WorldError{WorldErrorKind::NotFound, path_text(resolved) + " does not exist"};
    if (S_ISDIR(st.st_mode)) return WorldError{WorldErrorKind::IsDirectory, path_text(resolved) + " is a directory"};
    // Refused before opening: a FIFO or a device would block or never end.
    if (!S_ISREG(st.st_mode)) return world_not_regular(resolved);
    auto bytes = ::quorvel::read_regular_file(resolved);
    if (bytes) return std::move(*bytes);
    // The file changed under us between the check and the read.
    const auto* os = bytes.error().detail<OsErrorCode>();
    if (!os) return world_not_regular(resolved);
    if (os->code == EISDIR) return WorldError{WorldErrorKind::IsDirectory, path_text(resolved) + " is a directory"};
    return os_error(os->code);
}

WorldResult<void> make_directories(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return os_error(ec.value());
    return {};
}

WorldResult<void> replace_file(const fs::path& resolved, std::string_view bytes) {
    auto target = resolve_write_target(resolved);
    if (!target) return WorldError{WorldErrorKind::Io, target.error().to_string()};
    const fs::path parent = target->parent_path();
    if (!parent.empty()) {
        auto made = make_directories(parent);
        if (!made) return made;
    }
    struct stat existing {};
    const bool exists = ::stat(target->c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) return os_error(EISDIR);
    // Replacing a device or a FIFO with a regular file would be worse than refusing.
    if (exists && !S_ISREG(existing.st_mode)) return world_not_regular(*target);
    // The writer follows the link again and keeps the existing file's mode.
    auto written = write_file_atomic(*target, bytes);
    if (!written) return WorldError{WorldErrorKind::Io, written.error().to_string()};
    return {};
}

}  // namespace quorvel::capabilities::world::detail
