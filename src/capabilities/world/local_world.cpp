// The local world: path resolution on the reading and writing sides, and each operation run on
// a blocking thread.
#include "capabilities/world/local_world.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <exception>
#include <sys/stat.h>
#include <unistd.h>

#include "base/async/runtime.hpp"
#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "capabilities/world/bounded_walk.hpp"
#include "capabilities/world/content_search.hpp"
#include "capabilities/world/detail/file_io.hpp"
#include "capabilities/world/detail/resolve.hpp"
#include "capabilities/world/walker.hpp"

namespace quorvel::capabilities::world {

namespace fs = std::filesystem;
using detail::canonical_or_none;
using detail::starts_with_components;

namespace {

// One filesystem call on the blocking pool; a job that throws fails with "background task failed".
template <typename T, typename F>
async::Task<WorldResult<T>> on_blocking(F fn) {
    // The wrapper owns the job, captures included, so nothing the job holds by value depends on
    // the coroutine's arguments while the blocking thread runs it.
    auto guarded = [fn = std::move(fn)]() -> WorldResult<T> {
        try {
            return fn();
        } catch (...) {
            return WorldError{WorldErrorKind::Io, "background task failed"};
        }
    };
    co_return co_await async::spawn_blocking(std::move(guarded));
}

// A whole traversal on the blocking pool; a job that throws fails with its own text.
template <typename T, typename F>
async::Task<WorldResult<T>> traversal(F fn) {
    // Jobs passed here run caller-supplied filters and whole walks, so the exception's own text is
    // kept as the error message. The second catch covers thrown values that are not std::exception
    // and have no text to give.
    auto guarded = [fn = std::move(fn)]() -> WorldResult<T> {
        try {
            return fn();
        } catch (const std::exception& e) {
            return WorldError{WorldErrorKind::Io, e.what()};
        } catch (...) {
            return WorldError{WorldErrorKind::Io, "task panicked"};
        }
    };
    co_return co_await async::spawn_blocking(std::move(guarded));
}

// Both arguments are expected in resolved form, so the message shows where a link or a relative
// path really led, not the spelling that was asked for.
WorldError outside_root_error(const fs::path& resolved, const fs::path& root) {
    return WorldError{WorldErrorKind::Refused,
                      path_text(resolved) + " is outside the world's root " + path_text(root)};
}

}  // namespace

LocalWorld::LocalWorld(fs::path root) { settings_.root = std::move(root); }

LocalWorld::LocalWorld(Settings settings) : settings_(std::move(settings)) {}

// Default Settings carry no root, and that absence is what makes both resolutions return the path
// untouched.
std::shared_ptr<LocalWorld> LocalWorld::unfenced() { return std::make_shared<LocalWorld>(Settings{}); }

// The path is canonicalised now, not at each read, because resolve_for_read compares stored
// entries directly. A path that cannot be canonicalised is dropped silently. Call this before
// operations are started: they iterate the same vector on blocking threads without a lock.
LocalWorld& LocalWorld::add_readable(const fs::path& path) {
    auto canonical = canonical_or_none(path);
    if (!canonical) return *this;
    struct stat st {};
    if (::stat(canonical->c_str(), &st) != 0) return *this;
    // A directory admits everything below it and a regular file only itself; other kinds, such as
    // sockets or devices, are not added.
    if (S_ISDIR(st.st_mode)) settings_.also_readable.push_back(ReadableRoot{*canonical, true});
    else if (S_ISREG(st.st_mode)) settings_.also_readable.push_back(ReadableRoot{*canonical, false});
    return *this;
}

// read_only is tested first, so it decides the label when both flags are set, just as it decides
// the outcome in resolve_for_write.
std::string LocalWorld::label() const {
    if (settings_.read_only) return "local (read-only)";
    if (settings_.writes_only) return "local (writes fenced)";
    return "local";
}

std::string LocalWorld::describe() const {
    if (settings_.root) return label() + " at " + path_text(*settings_.root);
    return label() + ", unfenced";
}

// Without a configured root this is the process's working directory at the time of the call, or
// "." when that cannot be read.
fs::path LocalWorld::root() const {
    if (settings_.root) return *settings_.root;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path(".") : cwd;
}

// Empty when there is no root. A root that cannot be canonicalised, for example because it does
// not exist yet, is used as configured, so the fence still has something to compare with.
fs::path LocalWorld::canonical_root() const {
    if (!settings_.root) return {};
    return canonical_or_none(*settings_.root).value_or(*settings_.root);
}

// Canonicalising the root touches the disk, so it is left out in the modes where the overload
// below returns before looking at it.
WorldResult<fs::path> LocalWorld::resolve_for_read(const fs::path& path) const {
    if (!fenced_reads()) return resolve_for_read(path, {});
    return resolve_for_read(path, canonical_root());
}

// The caller must pass the canonical form of this world's own root, since resolved paths are
// compared with it. With root /srv/a, "notes.txt" becomes the candidate /srv/a/notes.txt, while an
// absolute path is taken as it is and has to pass the fence by itself.
WorldResult<fs::path> LocalWorld::resolve_for_read(const fs::path& path, const fs::path& canonical_root) const {
    if (!settings_.root) return path;
    const fs::path& root = *settings_.root;
    const fs::path candidate = path.is_absolute() ? path : root / path;
    // Only writes are fenced in this mode, so the candidate goes back with its links unresolved
    // and without a location check.
    if (settings_.writes_only) return candidate;
    auto resolved = detail::resolve_nearest(candidate);
    if (!resolved) return resolved;
    if (starts_with_components(*resolved, canonical_root)) return resolved;
    for (const ReadableRoot& extra : settings_.also_readable) {
        // An admitted file needs an exact match, so its neighbours in the same directory stay
        // refused.
        const bool admitted = extra.recursive ? starts_with_components(*resolved, extra.path)
                                              : resolved->compare(extra.path) == 0;
        if (admitted) return resolved;
    }
    return outside_root_error(*resolved, canonical_root);
}

WorldResult<fs::path> LocalWorld::resolve_for_write(const fs::path& path) const {
    // This comes before the root test, so a read-only world without a root refuses writes too.
    if (settings_.read_only) return WorldError{WorldErrorKind::Refused, "this filesystem world is read-only"};
    if (!settings_.root) return path;
    const fs::path& root = *settings_.root;
    // A write goes through a link, even a dangling one, to its target: that is what the fence checks.
    auto target = resolve_write_target(path.is_absolute() ? path : root / path);
    // A link that cannot be followed is reported as Io, which keeps it apart from the Refused of a
    // path outside the fence.
    if (!target) return WorldError{WorldErrorKind::Io, target.error().to_string()};
    auto resolved = detail::resolve_nearest(*target);
    if (!resolved) return resolved;
    // The root is canonicalised for each write, so a root that was created or relinked after
    // construction is compared in its present form.
    const fs::path canonical_root = canonical_or_none(root).value_or(root);
    if (starts_with_components(*resolved, canonical_root)) return resolved;
    for (const fs::path& extra : settings_.also_writable) {
        // also_writable entries are kept as configured, unlike also_readable, so each one is
        // canonicalised here before the comparison.
        if (starts_with_components(*resolved, canonical_or_none(extra).value_or(extra))) return resolved;
    }
    return outside_root_error(*resolved, canonical_root);
}

async::Task<WorldResult<std::string>> LocalWorld::read(fs::path path) const {
    // Resolution touches the disk as well, so it runs inside the job and not on the coroutine's
    // thread. The job keeps a plain `this`, so the world must outlive the task; the same holds for
    // the other operations.
    auto job = [this, path = std::move(path)]() -> WorldResult<std::string> {
        auto resolved = resolve_for_read(path);
        if (!resolved) return std::move(resolved).error();
        return detail::read_file_bytes(*resolved);
    };
    co_return co_await on_blocking<std::string>(std::move(job));
}

async::Task<WorldResult<void>> LocalWorld::write(fs::path path, std::string bytes) const {
    // The bytes move into the job, which spares a copy of a large body and keeps them alive until
    // the write is done.
    auto job = [this, path = std::move(path), bytes = std::move(bytes)]() -> WorldResult<void> {
        auto resolved = resolve_for_write(path);
        if (!resolved) return std::move(resolved).error();
        // With a root set, this writes to the path the fence approved, with links already
        // followed, and not to the path as it was given.
        return detail::replace_file(*resolved, bytes);
    };
    co_return co_await on_blocking<void>(std::move(job));
}

async::Task<WorldResult<void>> LocalWorld::create_dir_all(fs::path path) const {
    auto job = [this, path = std::move(path)]() -> WorldResult<void> {
        auto resolved = resolve_for_write(path);
        if (!resolved) return std::move(resolved).error();
        return detail::make_directories(*resolved);
    };
    co_return co_await on_blocking<void>(std::move(job));
}

async::Task<WorldResult<std::vector<DirEntryInfo>>> LocalWorld::list_dir(fs::path path) const {
    auto job = [this, path = std::move(path)]() -> WorldResult<std::vector<DirEntryInfo>> {
        auto resolved = resolve_for_read(path);
        if (!resolved) return std::move(resolved).error();
        struct stat st {};
        // This stat follows links, so a link to a directory can be listed like the directory
        // itself.
        if (::stat(resolved->c_str(), &st) != 0)
            return WorldError{WorldErrorKind::NotFound, path_text(*resolved) + " does not exist"};
        if (!S_ISDIR(st.st_mode))
            return WorldError{WorldErrorKind::NotDirectory, path_text(*resolved) + " is not a directory"};
        DIR* handle = ::opendir(resolved->c_str());
        if (!handle) return os_error(errno);
        std::vector<DirEntryInfo> entries;
        errno = 0;
        while (const dirent* d = ::readdir(handle)) {
            const std::string_view name = d->d_name;
            if (name == "." || name == "..") continue;
            DirEntryInfo entry{*resolved / std::string(name), false};
            if (d->d_type == DT_DIR) {
                // Only real directories count here. A link to a directory has type DT_LNK and
                // stays false, and the lstat used when the filesystem reports no type gives the
                // same answer.
                entry.is_dir = true;
            } else if (d->d_type == DT_UNKNOWN) {
                struct stat own {};
                entry.is_dir = ::lstat(entry.path.c_str(), &own) == 0 && S_ISDIR(own.st_mode);
            }
            entries.push_back(std::move(entry));
        }
        ::closedir(handle);
        // readdir promises no order, so sorting by path makes the result the same from call to
        // call.
        std::sort(entries.begin(), entries.end(),
                  [](const DirEntryInfo& a, const DirEntryInfo& b) { return a.path < b.path; });
        return entries;
    };
    co_return co_await on_blocking<std::vector<DirEntryInfo>>(std::move(job));
}

async::Task<WorldResult<PathStat>> LocalWorld::stat(fs::path path) const {
    auto job = [this, path = std::move(path)]() -> WorldResult<PathStat> {
        auto resolved = resolve_for_read(path);
        if (!resolved) return std::move(resolved).error();
        return detail::stat_resolved(*resolved);
    };
    co_return co_await on_blocking<PathStat>(std::move(job));
}

async::Task<WorldResult<fs::path>> LocalWorld::resolve(fs::path path) const {
    auto job = [this, path = std::move(path)]() -> WorldResult<fs::path> {
        auto resolved = resolve_for_read(path);
        if (!resolved) return resolved;
        // In the unfenced and writes-fenced modes resolve_for_read returns a path whose links were
        // never followed, so it is resolved here. For a fenced read this repeats the step on a
        // path that is already resolved.
        return detail::resolve_nearest(*resolved);
    };
    co_return co_await on_blocking<fs::path>(std::move(job));
}

async::Task<WorldResult<std::vector<fs::path>>> LocalWorld::list_files(fs::path dir, DirSkip skip,
                                                                       async::CancelToken cancel) const {
    // The base is resolved in a blocking job of its own, so a refused base ends the call before
    // any traversal is started.
    auto resolve_base = [this, dir] { return resolve_for_read(dir); };
    auto resolved = co_await on_blocking<fs::path>(std::move(resolve_base));
    if (!resolved) co_return std::move(resolved).error();
    auto job = [base = std::move(*resolved), skip = std::move(skip), cancel]() -> WorldResult<std::vector<fs::path>> {
        auto filter = [&](const WalkEntry& entry) {
            // The caller's skip is asked about directories only, and only when the name is valid
            // UTF-8; a directory with any other name is kept. Rejecting a directory also removes
            // everything below it, because the walker does not descend into entries its filter
            // turns down.
            return !(entry.is_dir && skip && utf8::is_valid(entry.name) && skip(entry.name));
        };
        Walker walker(base, WalkerOptions{}, filter);
        std::vector<fs::path> files;
        WalkItem item;
        while (walker.next(item)) {
            // Cancelling is not an error: the files gathered so far are returned as a normal
            // result.
            if (cancel.is_cancelled()) break;
            // Entries that could not be read are passed over, so one closed directory does not
            // fail the listing. A base that is itself a regular file is yielded first and becomes
            // the single result.
            if (!item.is_error && item.entry.is_file) files.push_back(std::move(item.entry.path));
        }
        return files;
    };
    co_return co_await traversal<std::vector<fs::path>>(std::move(job));
}

namespace {

// The per-entry fence: only a link can lead out of a directory that was admitted.
std::function<bool(const fs::path&, bool)> fence_filter(const LocalWorld& world) {
    const auto& s = world.settings();
    // An empty function means no fence, so modes that do not restrict reads pay nothing per entry.
    if (!s.root || s.writes_only) return {};
    // The root is canonicalised once per walk, on the walk's own thread.
    return [&world, root = std::optional<fs::path>()](const fs::path& path, bool is_link) mutable {
        if (!is_link) return false;
        if (!root) root = world.canonical_root();
        return !world.resolve_for_read(path, *root);
    };
}

}  // namespace

async::Task<WorldResult<WalkResult>> LocalWorld::walk(fs::path base, DirSkip skip, async::CancelToken cancel,
                                                      WalkOptions options) const {
    auto resolve_base = [this, base] { return resolve_for_read(base); };
    auto resolved = co_await on_blocking<fs::path>(std::move(resolve_base));
    if (!resolved) co_return std::move(resolved).error();
    // The options are clamped before the walk is built, so a caller's zero or oversized budget
    // never reaches it.
    BoundedWalk walk{std::move(*resolved), std::move(skip), std::move(cancel), clamp_walk_options(std::move(options)),
                     fence_filter(*this), settings_.clock, {}};
    auto job = [walk = std::move(walk)]() -> WorldResult<WalkResult> {
        WalkResult result;
        // The callback fills result.files while the walk runs, and the counters are stored once it
        // returns.
        result.stats = run_bounded_walk(
            walk, [&](std::string_view file, const ScanStats&, bool) { result.files.emplace_back(file); });
        return result;
    };
    co_return co_await traversal<WalkResult>(std::move(job));
}

async::Task<WorldResult<SearchResult>> LocalWorld::search(fs::path base, SearchRequest request) const {
    auto resolve_base = [this, base] { return resolve_for_read(base); };
    auto resolved = co_await on_blocking<fs::path>(std::move(resolve_base));
    if (!resolved) co_return std::move(resolved).error();
    // The pattern is compiled before the traversal is queued, so a bad one fails without visiting
    // a file. A refused base is reported ahead of a bad pattern.
    auto matcher = LineMatcher::compile(request.pattern, request.case_insensitive);
    if (!matcher) co_return std::move(matcher).error();
    // The clamped options are written back because the request goes on to run_content_search
    // together with the walk, and both must hold the same budgets.
    request.walk = clamp_walk_options(std::move(request.walk));
    // These fields are copied, not moved, since the whole request is moved into the job just below
    // and is still needed there.
    BoundedWalk walk{std::move(*resolved), request.skip_dir, request.cancel, request.walk, fence_filter(*this),
                     settings_.clock, {}};
    auto job = [walk = std::move(walk), matcher = std::move(*matcher),
                request = std::move(request)]() -> WorldResult<SearchResult> {
        // A path that cannot be resolved is used as it stands, so the search does not fail over
        // it.
        auto resolve = [](const fs::path& path) { return detail::resolve_nearest(path).value_or(path); };
        return run_content_search(walk, *matcher, request, resolve);
    };
    co_return co_await traversal<SearchResult>(std::move(job));
}

}  // namespace quorvel::capabilities::world
