// Atomic session file writes on top of the base atomic writer.
#include "capabilities/session/atomic_write.hpp"

#include <atomic>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "capabilities/session/files.hpp"

namespace quorvel::capabilities::session {

namespace {

// Gives each write in this process its own number, so threads writing the same target do not share
// a temporary name; the pid separates processes.
std::atomic<std::uint64_t> g_write_counter{0};

}  // namespace

std::string atomic_temp_name(const std::filesystem::path& target, long pid, std::uint64_t counter) {
    std::string name = target.filename().string();
    // "meta.json" with pid 42 and counter 0 becomes ".meta.json.42.0.tmp"; an empty or non-UTF-8
    // name is replaced by "session".
    if (name.empty() || !utf8::is_valid(name)) name = "session";
    return "." + name + "." + std::to_string(pid) + "." + std::to_string(counter) + ".tmp";
}

Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes) {
    std::filesystem::path dir = target.parent_path();
    // A bare file name has no parent path, so the current folder is used.
    if (dir.empty()) dir = ".";
    QV_TRY(create_session_dirs(dir));
    // Checked before the temporary file is created, so a refused target leaves none behind.
    QV_TRY(ensure_regular_file(target));
    AtomicWriteOptions options;
    options.private_file = true;
    options.temp_name = atomic_temp_name(target, static_cast<long>(::getpid()), g_write_counter.fetch_add(1));
    const std::filesystem::path temp = dir / options.temp_name;
    auto file = AtomicFile::create(target.parent_path().empty() ? dir / target : target, options);
    // Errors up to the commit name the temporary file, those of the commit the target.
    if (!file) return io_error(temp, file.error());
    if (auto written = file->write(bytes); !written) return io_error(temp, written.error());
    if (auto committed = file->commit(); !committed) return io_error(target, committed.error());
    return ok();
}

}  // namespace quorvel::capabilities::session
