// Building, refreshing and querying the project file index.
#include "capabilities/file_index/file_index.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/tools/tool_paths.hpp"
#include "capabilities/world/detail/resolve.hpp"
#include "capabilities/world/walker.hpp"
#include "config/unicode_case.hpp"

namespace quorvel::capabilities::file_index {

namespace fs = std::filesystem;

namespace {

// Lists a root's files and directories as relative paths, renews that list on a worker thread, and
// filters and sorts it for queries. A build walks the priority directories before the root itself,
// and one builder collects both, dropping paths it already holds. The worker leaves its result in
// a shared Pending under a mutex; the owner collects it with poll(), which stores it and stamps
// the time. maybe_refresh() measures age from that stamp, so it does nothing until a first list is
// stored. A started thread is joined before another takes its place.
constexpr const char* kPriorityDirs[] = {".claude", ".agents"};

// A null flag means the build cannot be cancelled. Relaxed order is enough because the flag
// publishes no other data.
bool index_cancelled(const CancelFlag& cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

bool index_has_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (text::is_unicode_space(byte)) return true;
            ++i;
            continue;
        }
        const utf8::Decoded d = utf8::decode(text.substr(i));
        if (d.valid && text::is_unicode_space(d.scalar)) return true;
        i += d.length;
    }
    return false;
}

// "src/a.cpp" has one slash and so depth 2. The count is taken before a directory gets its closing
// slash.
std::size_t index_components(std::string_view rel) {
    return static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) + 1;
}

class IndexBuilder {
public:
    IndexBuilder(fs::path root, const CancelFlag& cancel) : root_(std::move(root)), cancel_(cancel) {
        // Trailing slashes go so that add() can expect exactly one separator after the root; "/"
        // itself stays.
        root_text_ = root_.native();
        while (root_text_.size() > 1 && root_text_.back() == '/') root_text_.pop_back();
    }

    std::vector<FileEntry>& list() { return list_; }

    // False when the build was cancelled.
    bool walk(const fs::path& start, world::WalkerOptions options, std::size_t limit) {
        auto not_git = [](const world::WalkEntry& entry) { return entry.name != ".git"; };
        world::Walker walker(start, options, not_git);
        world::WalkItem item;
        while (walker.next(item)) {
            // Checked for each item, which bounds how long a join in cancel_pending() can take.
            if (index_cancelled(cancel_)) return false;
            if (item.is_error) continue;
            add(item.entry);
            // The limit counts the whole list, including what earlier walks added.
            if (list_.size() >= limit) break;
        }
        return true;
    }

private:
    void add(const world::WalkEntry& entry) {
        const std::string& path = entry.path.native();
        // The separator test keeps siblings out: with root "/work", the path "/work2/x" has the
        // same first five characters but a "2" where the slash must be.
        if (path.size() <= root_text_.size() + 1 || path.compare(0, root_text_.size(), root_text_) != 0 ||
            (path[root_text_.size()] != '/' && root_text_ != "/"))
            return;
        std::string rel = utf8::decode_lossy(path.substr(root_text_ == "/" ? 1 : root_text_.size() + 1));
        std::replace(rel.begin(), rel.end(), '\\', '/');
        // ".git" is matched as a whole component, so ".gitignore" stays in the list.
        if (rel.empty() || rel == ".git" || rel.starts_with(".git/") || rel.ends_with("/.git") ||
            rel.find("/.git/") != std::string::npos || index_has_space(rel))
            return;
        const std::size_t depth = index_components(rel);
        if (entry.is_dir) rel += '/';
        // The root walk can meet the priority directories again. A repeated path is dropped here,
        // keeps its first position and does not count towards the limit.
        if (!seen_.insert(rel).second) return;
        list_.push_back(FileEntry{std::move(rel), depth, entry.is_dir});
    }

    fs::path root_;
    std::string root_text_;
    // A reference, so the caller's flag must outlive the builder.
    const CancelFlag& cancel_;
    std::vector<FileEntry> list_;
    std::unordered_set<std::string> seen_;
};

// Canonical paths see through links and "..". If either path has none, the comparison falls back
// to the normalized text.
bool index_same_dir(const fs::path& a, const fs::path& b) {
    const auto ca = world::detail::canonical_or_none(a);
    const auto cb = world::detail::canonical_or_none(b);
    if (ca && cb) return *ca == *cb;
    return a.lexically_normal() == b.lexically_normal();
}

bool index_is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool index_is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string index_lower(std::string_view text) {
    return index_is_ascii(text) ? text::ascii_lower(text) : config::unicode_lower(text);
}

}  // namespace

// Cancellation is no error: the entries gathered so far are returned, and the caller has to know
// that it cancelled.
std::vector<FileEntry> file_index_build(const fs::path& root, bool shallow, const std::string& extra_dir,
                                        const CancelFlag& cancel) {
    if (index_cancelled(cancel)) return {};
    // The same resolved root starts the walks and is the prefix that add() strips, so the two
    // agree.
    const fs::path r = world::detail::canonical_or_none(root).value_or(root);
    IndexBuilder builder(r, cancel);
    std::vector<std::string> priority(std::begin(kPriorityDirs), std::end(kPriorityDirs));
    if (!extra_dir.empty()) priority.push_back(extra_dir);
    for (const std::string& name : priority) {
        if (index_cancelled(cancel)) return std::move(builder.list());
        const fs::path dir = r / name;
        if (!index_is_dir(dir)) continue;
        world::WalkerOptions options;
        options.include_hidden = true;
        options.ignore_files = false;
        // A priority directory already lies one level below the root, hence 0 here and 1 for the
        // root walk.
        if (shallow) options.max_depth = 0;
        // Each directory may add up to 2,000 entries to what is there: an empty list gives a limit
        // of 2,000, a list of 2,000 gives 4,000. Capping the base at 48,000 keeps the limit within
        // kTotalCap, 50,000.
        const std::size_t limit = std::min(builder.list().size(), kPriorityBaseCap) + kPriorityBudget;
        if (!builder.walk(dir, options, limit)) return std::move(builder.list());
        if (builder.list().size() >= kTotalCap) return std::move(builder.list());
    }
    const bool in_repository = world::find_repository_marker(r).has_value();
    world::WalkerOptions options;
    options.include_hidden = true;
    options.parents = in_repository;
    options.require_git = in_repository;
    if (shallow) options.max_depth = 1;
    builder.walk(r, options, kTotalCap);
    return std::move(builder.list());
}

std::vector<FileEntry> file_index_build_for_root(const fs::path& root, const std::string& extra_dir,
                                                 const CancelFlag& cancel) {
    bool shallow = !root.has_parent_path() || root.parent_path() == root;
    if (!shallow) {
        // Catches a link or a ".." spelling that leads to the filesystem root, which the text of
        // the path does not show.
        const auto canonical = world::detail::canonical_or_none(root);
        shallow = canonical && canonical->parent_path() == *canonical;
    }
    if (!shallow) {
        if (auto home = tools::home_dir()) shallow = index_same_dir(root, *home);
    }
    return file_index_build(root, shallow, extra_dir, cancel);
}

std::vector<FileEntry> file_index_query(const std::vector<FileEntry>& entries, std::string_view prefix,
                                        std::string_view needle) {
    const std::string lowered_needle = index_lower(needle);
    // Slashes in the prefix give the depth of its direct children: "src/" has one, so its children
    // have depth 2.
    const std::size_t k = static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), '/'));
    std::vector<const FileEntry*> kept;
    for (const FileEntry& entry : entries) {
        const std::string_view path = entry.path;
        // The length test leaves out the prefix directory itself. Case matters here, unlike in the
        // needle.
        if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
        if (lowered_needle.empty()) {
            if (entry.depth == k + 1) kept.push_back(&entry);
            continue;
        }
        // The needle may match at any level below the prefix: with "src/", "main" finds
        // "src/app/main.cpp".
        const std::string_view rest = path.substr(prefix.size());
        if (index_lower(rest).find(lowered_needle) != std::string::npos) kept.push_back(&entry);
    }
    std::stable_sort(kept.begin(), kept.end(), [k](const FileEntry* a, const FileEntry* b) {
        const bool a_child = a->depth == k + 1;
        const bool b_child = b->depth == k + 1;
        if (a_child != b_child) return a_child;
        if (a->is_dir != b->is_dir) return a->is_dir;
        return a->path < b->path;
    });
    std::vector<FileEntry> out;
    // The cap comes after sorting, so the best-ranked entries survive and no others are copied.
    for (std::size_t i = 0; i < kept.size() && i < kQueryResultCap; ++i) out.push_back(*kept[i]);
    return out;
}

// The channel between one background build and the index: the list, or the note that the
// build's thread ended without one.
struct FileIndex::Pending {
    // Guards list and sender_gone; cancel is atomic and is read without it.
    std::mutex mutex;
    std::optional<std::vector<FileEntry>> list;
    bool sender_gone = false;
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

FileIndex::FileIndex(fs::path root, std::string extra_dir, const Clock* clock, std::function<void()> on_built,
                     FileIndexBuilder build)
    : root_(std::move(root)), extra_dir_(std::move(extra_dir)), clock_(clock ? clock : &system_clock()),
      on_built_(std::move(on_built)), build_(build ? std::move(build) : FileIndexBuilder(file_index_build_for_root)) {}

FileIndex::~FileIndex() { cancel_pending(); }

// Also ends the building state, so an owner that goes on to a background build must call
// start_refresh() afterwards.
void FileIndex::store(std::vector<FileEntry> list) {
    results_ = std::move(list);
    last_build_ = clock_->mono_now();
    building_ = false;
}

void FileIndex::reset(fs::path root) {
    // Must come first: once the old Pending is dropped, a list for the old root can no longer be
    // taken over.
    cancel_pending();
    results_.reset();
    building_ = false;
    last_build_.reset();
    root_ = std::move(root);
}

void FileIndex::start_refresh() {
    cancel_pending();
    auto pending = std::make_shared<Pending>();
    // Everything is captured by value or shared pointer, so the thread touches no member of the
    // index.
    auto run = [pending, root = root_, extra = extra_dir_, build = build_, on_built = on_built_] {
        std::optional<std::vector<FileEntry>> list;
        // An exception leaving a thread function would end the program. Here it leaves the list
        // empty, which poll() answers with a new build.
        try {
            list = build(root, extra, pending->cancel);
        } catch (...) {
        }
        const bool sent = list.has_value();
        {
            std::lock_guard lock(pending->mutex);
            if (sent) pending->list = std::move(list);
            pending->sender_gone = true;
        }
        // Called after the lock is released, and skipped for a cancelled build, whose list nobody
        // will collect.
        if (sent && on_built && !pending->cancel->load()) on_built();
    };
    try {
        worker_ = std::thread(std::move(run));
    } catch (const std::system_error&) {
        // No thread to be had: the stored list stays, and a later refresh tries again.
        building_ = false;
        return;
    }
    // Set only once the thread exists, so poll() has no Pending that nothing would ever fill.
    pending_ = std::move(pending);
    building_ = true;
}

void FileIndex::cancel_pending() {
    // The flag is raised before the join; otherwise the join would wait for the whole walk. The
    // worker may still need joining when pending_ is already empty, as after poll().
    if (pending_) pending_->cancel->store(true);
    pending_.reset();
    if (worker_.joinable()) worker_.join();
}

void FileIndex::poll() {
    if (!pending_) return;
    std::optional<std::vector<FileEntry>> list;
    bool gone = false;
    {
        std::lock_guard lock(pending_->mutex);
        if (pending_->list) list = std::move(pending_->list);
        gone = pending_->sender_gone;
    }
    // The build is still running.
    if (!list && !gone) return;
    pending_.reset();
    // The thread may still be waking the owner: it is joined by the next start, reset or the end.
    if (list) {
        store(std::move(*list));
        return;
    }
    start_refresh();
}

void FileIndex::maybe_refresh() {
    if (building_ || !last_build_) return;
    // Whole seconds are compared: an age of 2.9 s counts as 2, so a refresh starts from 3 s on.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_->mono_now() - *last_build_);
    if (age > kRefreshAge) start_refresh();
}

}  // namespace quorvel::capabilities::file_index
