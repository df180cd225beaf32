// Crash-safe file replacement: write a temporary file beside the target, fsync, rename over it.
// The project's one atomic writer: every state and configuration file goes through it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel {

struct AtomicWriteOptions {
    // The file is created 0600 instead of the usual 0666 less the umask. A file that already
    // exists keeps its own mode either way, narrowed to 0600 by this flag, never widened.
    bool private_file = false;
    // Missing parent folders are created (0700 when private_file is set, 0777 less the umask otherwise).
    bool create_parents = false;
    // The temporary file's exact name in the target's folder, created exclusively; empty picks
    // a random ".{name}.{suffix}.tmp".
    std::string temp_name{};
    // A symbolic link at the target is replaced by the new file instead of being followed, for
    // writers that refused a link before writing: a link planted since then is never written through.
    bool replace_link = false;
};

// Creates `dir` and its missing parents; only folders made here get the mode. Existing ones are
// left as they are.
Result<void> create_directories(const std::filesystem::path& dir, bool private_dirs);

// The path a write to `target` lands on: a symbolic link (or a chain of them) is followed to the
// file it names, so that a linked file is updated in place of the link being replaced.
Result<std::filesystem::path> resolve_write_target(const std::filesystem::path& target);

// A file being written under a temporary name; commit() puts it in place, and dropping it
// uncommitted removes the temporary file, leaving the target untouched. Every failure removes the
// temporary file too.
class AtomicFile {
public:
    static Result<AtomicFile> create(const std::filesystem::path& target, AtomicWriteOptions options = {});

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    ~AtomicFile();

    Result<void> write(std::string_view bytes);
    // Flushes what was written to disk (commit does it too); a failure removes the temporary
    // file. Lets a caller tell a failed flush from a failed rename.
    Result<void> sync();
    // Flushes, fsyncs, renames over the target and fsyncs the folder.
    Result<void> commit();

    const std::filesystem::path& temp_path() const { return temp_path_; }
    // Where commit() puts the file: the target with symbolic links followed.
    const std::filesystem::path& target() const { return target_; }

private:
    AtomicFile(std::filesystem::path target, std::filesystem::path temp_path, int fd);
    void discard();

    std::filesystem::path target_;
    std::filesystem::path temp_path_;
    int fd_ = -1;
};

// The whole write in one call.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view contents,
                               AtomicWriteOptions options = {});

}  // namespace quorvel
