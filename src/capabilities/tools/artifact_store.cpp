// Artifact folders and output artifacts on disk.
#include "capabilities/tools/artifact_store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.hpp"
#include "base/hash.hpp"
#include "base/read_file.hpp"
#include "base/unique_fd.hpp"

namespace quorvel::capabilities::tools::artifacts {

namespace fs = std::filesystem;

namespace artifact_store_detail {

// The `.gitignore` entry as it is: fine when a regular file, absent, or an error.
Result<bool> gitignore_present(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return errno_error(errno, "inspecting " + file.string());
    }
    if (!S_ISREG(st.st_mode)) return Error(ErrorKind::invalid_input, "artifact .gitignore must be a regular file");
    return true;
}

Result<void> write_all(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno, "writing " + path.string());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

// Writes the content under a temporary name of its own (never shared with another save), flushes
// it, then moves it to `target` without replacing: a file already there, from a save of the same
// content that finished first, is kept as it is. Answers false when one was already there.
Result<bool> publish_new(const fs::path& dir, const fs::path& target, std::string_view content) {
    std::string pattern = (dir / ".artifact.XXXXXX").string();
    UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) return errno_error(errno, "creating a temporary file in " + dir.string());
    const fs::path temp(pattern);
    struct TempRemover {
        const fs::path& path;
        ~TempRemover() { ::unlink(path.c_str()); }
    } remover{temp};
    if (::fchmod(fd.get(), 0600) != 0) return errno_error(errno, "writing " + temp.string());
    QV_TRY(write_all(fd.get(), content, temp));
    if (::fsync(fd.get()) != 0) return errno_error(errno, "flushing " + temp.string());
    fd.reset();
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) return errno_error(errno, "saving " + target.string());
    // A file system without the no-replace rename: a hard link never replaces either.
    if (::link(temp.c_str(), target.c_str()) == 0) return true;
    if (errno == EEXIST) return false;
    return errno_error(errno, "saving " + target.string());
}

// Publishes the `.gitignore` without ever replacing an entry already there, which must then be a
// regular file.
Result<void> publish_gitignore(const fs::path& dir, const fs::path& target) {
    const bool made = QV_TRY(publish_new(dir, target, kArtifactGitignore));
    if (!made) QV_TRY(gitignore_present(target));
    return ok();
}

}  // namespace artifact_store_detail

std::shared_ptr<const ArtifactStoreProvider> ArtifactStoreProvider::fixed(std::optional<SessionArtifactStore> store) {
    return std::make_shared<const ArtifactStoreProvider>([store = std::move(store)] { return store; });
}

Result<void> ensure_artifact_dir(const fs::path& dir) {
    QV_TRY(create_directories(dir, /*private_dirs=*/true));
    const fs::path file = dir / ".gitignore";
    const bool present = QV_TRY(artifact_store_detail::gitignore_present(file));
    if (present) return ok();
    return artifact_store_detail::publish_gitignore(dir, file);
}

std::string output_artifact_id(std::string_view content) { return hash::sha256_hex(content).substr(0, 16); }

Result<std::string> store_output_artifact(const SessionArtifactStore& store, std::string_view content) {
    std::string id = output_artifact_id(content);
    QV_TRY(ensure_artifact_dir(store.dir));
    const fs::path file = store.dir / id;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0) return id;
    if (errno != ENOENT) return errno_error(errno, "inspecting " + file.string());
    QV_TRY(artifact_store_detail::publish_new(store.dir, file, content));
    return id;
}

fs::path input_session_dir(const fs::path& base, std::string_view session_key) {
    return base / "input-sessions" / hash::sha256_hex(session_key);
}

Result<SessionArtifactStore> input_artifact_dir(const ArtifactStoreProvider* provider) {
    std::optional<SessionArtifactStore> store = provider ? provider->current_store() : std::nullopt;
    if (!store) return Error(std::string(kNoInputArtifacts));
    return std::move(*store);
}

fs::path input_artifact_path(const fs::path& dir, std::string_view id) { return dir / "inputs" / std::string(id); }

Result<std::string> store_input_artifact(const fs::path& dir, std::string_view bytes) {
    QV_TRY(ensure_artifact_dir(dir));
    std::string id = hash::sha256_hex(bytes);
    const fs::path inputs = dir / "inputs";
    QV_TRY(create_directories(inputs, /*private_dirs=*/true));
    const fs::path target = inputs / id;
    const bool published = QV_TRY(artifact_store_detail::publish_new(inputs, target, bytes));
    if (published) return id;
    auto existing = read_regular_file(target);
    if (!existing) return std::move(existing).error();
    if (*existing != bytes) return Error(ErrorKind::invalid_data, std::string(kInputArtifactCollision));
    return id;
}

}  // namespace quorvel::capabilities::tools::artifacts
