// Opening the rewind store and running git inside it.
#include "capabilities/session/rewind_git_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/unique_fd.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/rewind_error.hpp"
#include "platform/git_runner.hpp"
#include "platform/proc_walk.hpp"

namespace quorvel::capabilities::session {

namespace {

// Attributes of the store's own directory outrank the worktree's .gitattributes: captures and
// restores then run no filter, convert no line ending and keep every byte as it is on disk.
constexpr std::uint64_t kStoreConfigLimit = 1 << 20;

// store_command sets this variable and clear_stale_git_locks searches the process table for it.
// Both take its value from git_dir, and the two spellings have to match for a running git to be
// found.
constexpr std::string_view kStoreMarkerVariable = "QUORVEL_REWIND_STORE";

// The star matches every path, and each leading dash unsets one attribute.
constexpr std::string_view kStoreStoreAttributes = "* -text -eol -filter -ident -working-tree-encoding\n";

// Code 2 gives "No such file or directory (os error 2)" on Linux.
std::string store_os_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// Writes `bytes` as the whole content of `path` (created 0600 when missing), not through a link.
Result<void> store_write_store_file(const std::filesystem::path& path, std::string_view bytes, bool append) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a link; links in its parent
    // directories are still followed.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
    UniqueFd fd(::open(path.c_str(), flags, 0600));
    if (!fd) return rewind::io(path, store_os_text(errno));
    // One write may take only part of the bytes, so the rest is offered again until none is left.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return rewind::io(path, store_os_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// An existing directory is no error, which lets each open call this again.
Result<void> store_make_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return rewind::io(dir, ec.message());
    return {};
}

// The alternates line: forward slashes, Windows verbatim prefixes taken off.
std::string store_alternates_line(std::string path) {
    // The longer prefix is tested first because it also begins with the shorter one.
    // \\?\UNC\srv\share becomes //srv/share, and \\?\C:\x becomes C:/x.
    if (path.starts_with("\\\\?\\UNC\\")) path = "\\\\" + path.substr(8);
    else if (path.starts_with("\\\\?\\")) path = path.substr(4);
    for (char& c : path)
        if (c == '\\') c = '/';
    return path + "\n";
}

// Runs on each open, under the operation lock that open holds. The steps either test for their
// result first or write the same kind of content again, so an interrupted run is completed by the
// next.
Result<void> store_initialise_store(const std::filesystem::path& git_dir, const std::filesystem::path& work_tree,
                              const EnvSnapshot& env) {
    std::error_code ec;
    // A check that fails with an error counts as a missing HEAD too. Running git init on an
    // existing repository does not overwrite what is there.
    if (!std::filesystem::exists(git_dir / "HEAD", ec)) {
        platform::GitCommand init{git_dir, {"init", "--bare", "--quiet"}, {git_dir.string()}, rewind_git_environment()};
        auto ran = platform::run_git(init, env);
        if (!ran) return rewind::io(git_dir, ran.error().to_string());
        if (!ran->succeeded()) return rewind::git_failed("initialize rewind store", std::string(text::trim(ran->err)));
    }
    // Checked on every open, not only after init: a run killed between the two leaves a store
    // without the block, which the next open completes.
    auto config = read_file_limited(git_dir / "config", "rewind store config", kStoreConfigLimit);
    if (!config) return rewind::io(git_dir / "config", config.error().root_message());
    // Appended, so git's own settings stay, and for these keys the last value in the file wins.
    // The block is searched for byte by byte: if its text changes, existing stores get the new
    // block added after the old one.
    if (config->find(kRewindStoreCoreConfig) == std::string::npos)
        QV_TRY(store_write_store_file(git_dir / "config", kRewindStoreCoreConfig, /*append=*/true));
    QV_TRY(store_make_dir(git_dir / "info"));
    QV_TRY(store_write_store_file(git_dir / "info" / "attributes", kStoreStoreAttributes, /*append=*/false));
    // lstat does not follow links, so a .git that is a link, or a file as in a linked worktree,
    // gets no alternates.
    struct stat dot_git {};
    if (::lstat((work_tree / ".git").c_str(), &dot_git) == 0 && S_ISDIR(dot_git.st_mode)) {
        const std::filesystem::path objects = std::filesystem::canonical(work_tree / ".git" / "objects", ec);
        // An objects directory that cannot be resolved only means that no link is written; the
        // open goes on.
        if (!ec) {
            // Through the alternates file git also reads the objects of the worktree's own
            // repository, which the store then need not hold itself.
            QV_TRY(store_make_dir(git_dir / "objects" / "info"));
            QV_TRY(store_write_store_file(git_dir / "objects" / "info" / "alternates", store_alternates_line(objects.string()),
                                    /*append=*/false));
        }
    }
    // An empty marker is one whose first open died between creating and writing it; recovery
    // would refuse the store for it, so it is written again. Any other content stays as it is.
    const std::filesystem::path marker = git_dir / kRewindVersionFile;
    struct stat marker_info {};
    // If lstat fails for a reason other than ENOENT, marker_info stays zeroed and is no regular
    // file, so nothing is written.
    const bool marker_missing = ::lstat(marker.c_str(), &marker_info) != 0 && errno == ENOENT;
    if (marker_missing || (S_ISREG(marker_info.st_mode) && marker_info.st_size == 0))
        QV_TRY(store_write_store_file(marker, kRewindVersionMarker, /*append=*/false));
    return {};
}

}  // namespace

// With literal pathspecs a file named "*.c" stands for itself and not for all C sources.
EnvSnapshot::Overrides rewind_git_environment() {
    return {{"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_CONFIG_GLOBAL", "/dev/null"},
            {"GIT_ATTR_NOSYSTEM", "1"},
            {"GIT_LITERAL_PATHSPECS", "1"}};
}

Result<std::shared_ptr<RewindGitStore>> RewindGitStore::open(const std::filesystem::path& git_dir,
                                                             const std::filesystem::path& work_tree,
                                                             const EnvSnapshot& env) {
    // The directory has to exist before the lock, as the lock file lies inside it.
    if (auto made = create_session_dirs(git_dir); !made) return rewind::io(git_dir, made.error().root_message());
    // Applied on each open, so a directory that existed before with wider rights is narrowed as
    // well.
    if (::chmod(git_dir.c_str(), 0700) != 0) return rewind::io(git_dir, store_os_text(errno));
    const std::filesystem::path lock_path = git_dir / kRewindOperationLock;
    // Held until open returns, so two processes opening the same store do not initialise it at the
    // same time.
    auto lock = LockFile::acquire(lock_path);
    if (!lock) return rewind::io(lock_path, lock.error().root_message());
    QV_TRY(store_initialise_store(git_dir, work_tree, env));
    return attach(git_dir, work_tree, env);
}

std::shared_ptr<RewindGitStore> RewindGitStore::attach(std::filesystem::path git_dir, std::filesystem::path work_tree,
                                                       const EnvSnapshot& env) {
    // The constructor is private, which std::make_shared could not call.
    return std::shared_ptr<RewindGitStore>(new RewindGitStore(std::move(git_dir), std::move(work_tree), env));
}

Result<RewindGitStore::Guard> RewindGitStore::lock() {
    // A holder that left by exception leaves no poison behind a std::mutex: the store is used on.
    std::unique_lock thread(thread_lock_);
    // Waited for with the mutex already held, so other threads of this process queue on the mutex.
    // On failure the mutex is released on return.
    auto file = LockFile::acquire(lock_path());
    if (!file) return rewind::io(lock_path(), file.error().root_message());
    return Guard{std::move(thread), std::move(*file)};
}

namespace {

// Builds the command line and environment shared by run and run_with_input. The two directory
// options come first because git accepts them only ahead of the subcommand in args.
platform::GitCommand store_command(const RewindGitStore& store, const std::vector<std::string>& args,
                                   const std::vector<std::string>& operands, const EnvSnapshot::Overrides& env) {
    std::vector<std::string> line{"--git-dir", store.git_dir().string(), "--work-tree", store.work_tree().string()};
    line.insert(line.end(), args.begin(), args.end());
    EnvSnapshot::Overrides vars = rewind_git_environment();
    // The caller's variables replace the defaults of the same name. The marker is set after them,
    // so no caller can replace it and hide a running git from clear_stale_git_locks.
    for (const auto& [name, value] : env) vars.insert_or_assign(name, value);
    vars.insert_or_assign(std::string(kStoreMarkerVariable), store.git_dir().string());
    return {store.work_tree(), std::move(line), operands, std::move(vars)};
}

// The lock files git takes in the store: the capture index, the restore index, packed
// references and every loose reference under refs/.
std::vector<std::filesystem::path> store_git_lock_files(const std::filesystem::path& git_dir) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const char* name : {"index.lock", "restore.index.lock", "packed-refs.lock"}) {
        const std::filesystem::path path = git_dir / name;
        // Asks about the entry itself, so a link bearing a lock's name is not collected.
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) found.push_back(path);
    }
    const auto options = std::filesystem::directory_options::none;
    // An error ends the walk without being reported: a missing refs directory leaves just the
    // named files, and a failure midway keeps what was found so far.
    for (std::filesystem::recursive_directory_iterator it(git_dir / "refs", options, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->path().extension() == ".lock")
            found.push_back(it->path());
    }
    return found;
}

// Git may print bytes that are not valid UTF-8, for instance from file names, so they are decoded
// leniently before going into an error text.
std::string store_trimmed_stderr(const std::string& err) {
    return std::string(text::trim(utf8::decode_lossy(err)));
}

}  // namespace

bool RewindGitStore::clear_stale_git_locks() const {
    // Listed before the process table is read, so that a git which made one of these files and
    // still runs can be seen in the table.
    const std::vector<std::filesystem::path> locks = store_git_lock_files(git_dir_);
    if (locks.empty()) return false;
    const std::string marker = std::string(kStoreMarkerVariable) + "=" + git_dir_.string();
    for (const platform::ProcessEntry& entry : platform::read_process_table(marker))
        if (entry.marked && !entry.zombie) return false;
    bool removed = false;
    // The unlink stands left of the "or", so each file is tried even after one has been removed.
    for (const std::filesystem::path& lock : locks) removed = ::unlink(lock.c_str()) == 0 || removed;
    return removed;
}

Result<std::string> RewindGitStore::run(const std::vector<std::string>& args, const std::vector<std::string>& operands,
                                        const EnvSnapshot::Overrides& env) const {
    const platform::GitCommand command = store_command(*this, args, operands, env);
    auto ran = platform::run_git(command, env_);
    if (!ran) return rewind::io(work_tree_, ran.error().to_string());
    // Any non-zero exit gets here, but without a removed lock file there is no second run. After a
    // retry, the error below carries the second run's text.
    if (!ran->succeeded() && clear_stale_git_locks()) {
        ran = platform::run_git(command, env_);
        if (!ran) return rewind::io(work_tree_, ran.error().to_string());
    }
    if (!ran->succeeded()) return rewind::git_failed(kGitCommandContext, store_trimmed_stderr(ran->err));
    return std::move(ran->out);
}

Result<std::string> RewindGitStore::run_with_input(const std::vector<std::string>& args, std::string input,
                                                   const EnvSnapshot::Overrides& env) const {
    const platform::GitCommand command = store_command(*this, args, {}, env);
    // The input is copied for this run, because a retry needs it once more and may then move it.
    auto ran = platform::run_git_with_input(command, platform::GitInput{input, "rewind-git-input"}, env_);
    // Retried only when git itself failed. If the input did not get through, a leftover lock file
    // is not taken as the cause.
    if (ran && !ran->writer_failed && !ran->write_error && !ran->output.succeeded() && clear_stale_git_locks())
        ran = platform::run_git_with_input(command, platform::GitInput{std::move(input), "rewind-git-input"}, env_);
    if (!ran) return rewind::io(work_tree_, ran.error().to_string());
    if (ran->writer_failed) return rewind::git_failed(kGitInputContext, "Git input worker panicked");
    // Tested before the write error: a git that exits with 0 without reading all its input has
    // still succeeded. Where both went wrong, the write error is reported and not git's own text.
    if (ran->output.succeeded()) return std::move(ran->output.out);
    if (ran->write_error) return rewind::io(work_tree_, ran->write_error->root_message());
    return rewind::git_failed(kGitCommandContext, store_trimmed_stderr(ran->output.err));
}

}  // namespace quorvel::capabilities::session
