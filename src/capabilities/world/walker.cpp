// The gitignore-aware directory walker.
#include "capabilities/world/walker.hpp"

#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <optional>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "capabilities/world/detail/resolve.hpp"
#include "capabilities/world/ignore_rules.hpp"

namespace quorvel::capabilities::world {

namespace fs = std::filesystem;

namespace {

// The rules of one directory. Paths are matched relative to it: an entry's path relative to the
// walk's base loses `strip` (the directory's own path below the base) or gains `lead` (the
// base's path below a directory above it).
struct IgnoreLevel {
    // The next level outwards. Levels are immutable once built and shared, so all frames below a
    // directory can point at the same chain.
    std::shared_ptr<const IgnoreLevel> parent;
    // At most one of strip and lead is set: strip for directories inside the walk, lead for those
    // above its base. Both are empty for the base itself.
    std::string strip;
    std::string lead;
    IgnoreRules dot_ignore;
    IgnoreRules gitignore;
    // Set on the level of a repository root: its info/exclude and the global excludes.
    std::shared_ptr<const IgnoreRules> exclude;
    std::shared_ptr<const IgnoreRules> global;
    bool in_repo = false;  // this directory or one above it holds .git

    // With strip "src", "src/a.c" becomes "a.c"; with lead "proj/sub", "a.c" becomes
    // "proj/sub/a.c". Nothing is returned for a path outside the directory. The view may point
    // into scratch, so it holds only until scratch is next written.
    std::optional<std::string_view> relative(std::string_view rel, std::string& scratch) const {
        if (!lead.empty()) {
            scratch.assign(lead);
            if (!rel.empty()) scratch.append("/").append(rel);
            return std::string_view(scratch);
        }
        if (strip.empty()) return rel;
        // The length test must come first, as it makes reading rel[strip.size()] valid. The slash
        // test keeps "srcs/a.c" from passing as something below "src".
        if (rel.size() <= strip.size() || rel.compare(0, strip.size(), strip) != 0 || rel[strip.size()] != '/')
            return std::nullopt;
        return rel.substr(strip.size() + 1);
    }
};
using LevelPtr = std::shared_ptr<const IgnoreLevel>;

// lstat does not follow links, so a dangling link counts as present. A .git that is a plain file
// counts too.
bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A listed entry: its name sits in the frame's `names`, so a listing allocates once, not once a name.
struct Child {
    // Offsets are stored and not views, because names may reallocate while the listing is still
    // being read.
    std::uint32_t offset;
    std::uint32_t size;
    unsigned char type;
};

// One directory on the path from the base to the current entry. Its listing is read in full before
// it goes on the stack, so no directory handle stays open while the walk is deeper down.
struct Frame {
    std::string dir;      // as the walk shows it
    std::string rel;      // relative to the base, "" for the base
    std::size_t depth;
    // The enclosing directory's level until the listing has been read, then the one that also
    // covers this directory's own rules.
    LevelPtr level;
    // The identity is filled in for the base, and for deeper directories only when links are
    // followed; otherwise it stays zero and is not compared.
    dev_t dev;
    ino_t ino;
    std::vector<Child> children;
    std::string names;
    std::size_t index = 0;

    std::string_view name_of(const Child& child) const {
        return std::string_view(names).substr(child.offset, child.size);
    }
};

// The kinds are tried in turn: .ignore, .gitignore, the repository's exclude, then the global
// excludes. Within a kind the innermost directory with a verdict wins, so a src/.gitignore that
// re-includes keep.log beats a "*.log" at the root, while an .ignore further out still beats both.
IgnoreMatch match_chain(const IgnoreLevel* level, std::string_view rel, bool is_dir, bool require_git) {
    std::string scratch;
    auto first_match = [&](auto pick) {
        for (const IgnoreLevel* l = level; l; l = l->parent.get()) {
            const IgnoreRules* rules = pick(*l);
            if (!rules || rules->empty()) continue;
            auto r = l->relative(rel, scratch);
            if (!r || r->empty()) continue;
            IgnoreMatch m = rules->match_relative(*r, is_dir);
            if (m != IgnoreMatch::None) return m;
        }
        return IgnoreMatch::None;
    };
    IgnoreMatch m = first_match([](const IgnoreLevel& l) { return &l.dot_ignore; });
    // The .ignore rules hold everywhere. The git kinds are consulted only inside a repository when
    // require_git is set.
    if (m != IgnoreMatch::None || !level || (require_git && !level->in_repo)) return m;
    m = first_match([](const IgnoreLevel& l) { return &l.gitignore; });
    if (m != IgnoreMatch::None) return m;
    m = first_match([](const IgnoreLevel& l) { return l.exclude.get(); });
    if (m != IgnoreMatch::None) return m;
    return first_match([](const IgnoreLevel& l) { return l.global.get(); });
}

// Both rule sets are read with dir as their base, so their patterns are matched from the
// repository root and not from where the excludes file lies. in_repo is set even when both options
// are off, because the .gitignore rules depend on it.
void add_repo_rules(IgnoreLevel& level, const fs::path& dir, const WalkerOptions& options) {
    const fs::path git = repository_common_dir(dir);
    level.in_repo = true;
    if (options.git_exclude)
        level.exclude = std::make_shared<IgnoreRules>(IgnoreRules::from_file(dir, git / "info" / "exclude"));
    if (!options.git_global) return;
    if (auto global = global_excludes_file(git))
        level.global = std::make_shared<IgnoreRules>(IgnoreRules::from_file(dir, *global));
}

// Which of the names a level looks for a directory holds; a directory whose listing was read
// answers without a system call per name.
struct IgnoreNames {
    bool dot_ignore = true;
    bool gitignore = true;
    bool git = true;

    // Used for directories above the base, whose listings the walk never reads; it costs three
    // lstat calls for each.
    static IgnoreNames probe(const fs::path& dir) {
        return IgnoreNames{entry_exists(dir / ".ignore"), entry_exists(dir / ".gitignore"), entry_exists(dir / ".git")};
    }
    void note(std::string_view name) {
        if (name == ".ignore") dot_ignore = true;
        else if (name == ".gitignore") gitignore = true;
        else if (name == ".git") git = true;
    }
};

// A level worth keeping in the chain: it has rules of its own or starts a repository.
LevelPtr make_level(LevelPtr parent, const fs::path& dir, std::string strip, std::string lead, IgnoreNames names,
                    const WalkerOptions& options) {
    // Returning the parent keeps directories without rules out of the chain, so matching costs as
    // many steps as there are levels with something to say.
    if (!names.dot_ignore && !names.gitignore && !names.git) return parent;
    auto level = std::make_shared<IgnoreLevel>();
    level->strip = std::move(strip);
    level->lead = std::move(lead);
    if (names.dot_ignore && options.dot_ignore) level->dot_ignore = IgnoreRules::from_file(dir, dir / ".ignore");
    if (names.gitignore && options.git_ignore) level->gitignore = IgnoreRules::from_file(dir, dir / ".gitignore");
    const bool repo_root = names.git;
    // A repository root gets a level even if it has no rules, since in_repo has to be recorded for
    // everything below it.
    if (repo_root) add_repo_rules(*level, dir, options);
    if (!repo_root && level->dot_ignore.empty() && level->gitignore.empty()) return parent;
    // This reads parent, so it has to come before parent is moved into the level.
    if (!repo_root) level->in_repo = parent && parent->in_repo;
    level->parent = std::move(parent);
    return level;
}

// The levels of the base's parent directories, up to the repository root that holds the base.
LevelPtr parent_levels(const fs::path& base, const WalkerOptions& options) {
    // The climb needs the real absolute path: the parent_path of a relative base such as "." does
    // not lead to the directories above it.
    auto canonical = detail::canonical_or_none(base);
    if (!canonical) return nullptr;
    std::vector<fs::path> ancestors;
    for (fs::path dir = canonical->parent_path(); ; dir = dir.parent_path()) {
        if (entry_exists(*canonical / ".git")) break;  // the base is itself a repository root
        ancestors.push_back(dir);
        // The directory holding .git is included before the climb stops. Without a repository the
        // climb ends at the filesystem root, which is its own parent.
        if (entry_exists(dir / ".git") || dir == dir.parent_path()) break;
    }
    LevelPtr level;
    // The list runs from the inside out, so it is walked backwards: each level needs the one
    // outside it as its parent.
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
        // For a base /w/proj/src/ui and the ancestor /w/proj, lead is "src/ui", so an entry "a.c"
        // is matched there as "src/ui/a.c".
        std::string lead = canonical->lexically_relative(*it).generic_string();
        level = make_level(level, *it, "", std::move(lead), IgnoreNames::probe(*it), options);
    }
    return level;
}

// Writes into a buffer that keeps its capacity between entries. The slash test makes "/" and "etc"
// give "/etc" and not "//etc".
void join_path_into(std::string& out, const std::string& dir, std::string_view name) {
    out.assign(dir);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
}

}  // namespace

struct Walker::State {
    fs::path base;
    WalkerOptions options;
    EntryFilter filter;
    bool started = false;
    std::vector<Frame> stack;
    // A directory just yielded, opened on the next call.
    std::optional<Frame> pending;
    // The current entry's path and its part below the base, reused from entry to entry.
    std::string entry_path;
    std::string entry_rel;
    std::size_t yielded = 0;

    // Returns true when opening failed and item holds the error to yield, false when the frame is
    // on the stack and the walk can go on. Pending is cleared first, so a directory that cannot be
    // opened is not tried again.
    bool open_pending(WalkItem& item) {
        Frame frame = std::move(*pending);
        pending.reset();
        DIR* handle = ::opendir(frame.dir.c_str());
        if (!handle) {
            item = WalkItem{};
            item.entry.path = frame.dir;
            item.entry.depth = frame.depth;
            item.is_error = true;
            item.error = frame.dir + ": " + os_error_text(errno);
            return true;
        }
        IgnoreNames names{false, false, false};
        while (const dirent* d = ::readdir(handle)) {
            std::string_view name = d->d_name;
            if (name == "." || name == "..") continue;
            // The three names looked for all begin with a dot, so other names skip the
            // comparisons. They are noted even when hidden entries are not yielded.
            if (name.front() == '.') names.note(name);
            frame.children.push_back(Child{static_cast<std::uint32_t>(frame.names.size()),
                                           static_cast<std::uint32_t>(name.size()), d->d_type});
            frame.names += name;
        }
        ::closedir(handle);
        // The level can only be built after the whole listing, because an ignore file may come
        // after entries it applies to.
        if (options.ignore_files) {
            const LevelPtr parent = frame.level;
            frame.level = make_level(parent, frame.dir, frame.rel, "", names, options);
        }
        stack.push_back(std::move(frame));
        return false;
    }

    // Finished frames are popped, so the stack holds exactly the directories that enclose the
    // current entry. Device and inode are compared together, since inode numbers are unique only
    // within one filesystem.
    bool is_ancestor(dev_t dev, ino_t ino) const {
        for (const Frame& f : stack)
            if (f.dev == dev && f.ino == ino) return true;
        return false;
    }

    // Yields a directory before its contents, depth first. Each round opens the directory yielded
    // last, if there is one, then takes the next child of the innermost frame; entries that are
    // filtered out lead to another round, not to a return.
    bool next(WalkItem& item) {
        if (!started) return start(item);
        for (;;) {
            if (pending && open_pending(item)) return true;
            if (stack.empty()) return false;
            // The reference stays valid for the round, because the stack only grows in
            // open_pending at the start of a later one.
            Frame& frame = stack.back();
            if (frame.index >= frame.children.size()) {
                stack.pop_back();
                continue;
            }
            const Child& child = frame.children[frame.index++];
            const std::string_view child_name = frame.name_of(child);
            // Hidden names are dropped before a path is built or a system call is made.
            if (!options.include_hidden && child_name.front() == '.') continue;
            join_path_into(entry_path, frame.dir, child_name);
            const std::string& path = entry_path;
            unsigned char type = child.type;
            struct stat st {};
            // Some filesystems leave the type out of the listing, and only then is an lstat per
            // entry needed.
            if (type == DT_UNKNOWN) {
                if (::lstat(path.c_str(), &st) != 0) {
                    item = WalkItem{};
                    item.entry.path = path;
                    item.is_error = true;
                    item.error = path + ": " + os_error_text(errno);
                    return true;
                }
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
            }
            bool is_dir = type == DT_DIR;
            const bool is_link = type == DT_LNK;
            struct stat target {};
            bool have_target = false;
            // Only a followed link that leads to a directory is treated as one. A dangling link or
            // a link to a file falls through and stays a plain link.
            if (is_link && options.follow_links && ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
                is_dir = true;
                have_target = true;
            }
            if (frame.rel.empty()) {
                entry_rel.assign(child_name);
            } else {
                entry_rel.assign(frame.rel);
                entry_rel += '/';
                entry_rel += child_name;
            }
            // Ignoring a directory drops its whole subtree, as it never becomes pending; a rule
            // further down that would re-include something is not read.
            if (options.ignore_files && frame.level &&
                match_chain(frame.level.get(), entry_rel, is_dir, options.require_git) == IgnoreMatch::Ignore)
                continue;
            item = WalkItem{};
            item.entry.text = path;
            item.entry.relative = entry_rel;
            item.entry.depth = frame.depth + 1;
            item.entry.is_dir = is_dir;
            item.entry.is_link = is_link;
            if (type == DT_REG) {
                item.entry.is_file = true;
            } else if (is_link && !is_dir) {
                struct stat file {};
                // A link to a regular file counts as a file even when links are not followed.
                item.entry.is_file = ::stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode);
            }
            if (options.lean_files && type == DT_REG) {
                // In lean mode no filesystem path is built, and name is a view into the reused
                // entry_path, valid only until the next call.
                item.entry.name = std::string_view(path).substr(path.size() - child_name.size());
            } else {
                item.entry.path = fs::path(path);
                const std::string& shown = item.entry.path.native();
                // Here name points into the item's own path, so it lasts only while that path is
                // neither changed nor moved away.
                item.entry.name = std::string_view(shown).substr(shown.size() - child_name.size());
            }
            // The filter comes before the stat and loop checks below, so a rejected directory
            // costs neither and is not descended into.
            if (filter && !filter(item.entry)) continue;
            if (is_dir) {
                // Identities are only compared to catch a followed link that loops back.
                if (!have_target && options.follow_links && ::stat(path.c_str(), &target) != 0) {
                    // Gone since it was listed: report it rather than descend.
                    item.is_error = true;
                    item.error = path + ": " + os_error_text(errno);
                    return true;
                }
                // Only a followed link can lead back up. If a/b/loop links to a, the identity of
                // its target equals that of the frame for a, and the link is reported instead of
                // being entered.
                if (have_target && is_ancestor(target.st_dev, target.st_ino)) {
                    item.is_error = true;
                    item.error = "File system loop found: " + path + " points to an ancestor";
                    return true;
                }
                // The child's depth is compared, so with max_depth 1 the base's direct children
                // are yielded but none of them is opened.
                if (descends_into(frame.depth + 1)) {
                    Frame next{path, entry_rel, frame.depth + 1, frame.level, target.st_dev, target.st_ino, {}, {}, 0};
                    pending.emplace(std::move(next));
                }
            }
            return true;
        }
    }

    // Yields the base itself at depth 0, whether it is a file or a directory, without asking the
    // filter or the ignore rules. It is examined through links, so a base that is a link to a
    // directory is walked even when follow_links is off.
    bool start(WalkItem& item) {
        started = true;
        item = WalkItem{};
        item.entry.path = base;
        item.entry.text = base.native();
        struct stat st {};
        if (::stat(base.c_str(), &st) != 0) {
            item.is_error = true;
            item.error = base.native() + ": " + os_error_text(errno);
            return true;
        }
        struct stat own {};
        item.entry.is_link = ::lstat(base.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
        item.entry.is_dir = S_ISDIR(st.st_mode);
        item.entry.is_file = S_ISREG(st.st_mode);
        if (item.entry.is_dir && descends_into(0)) {
            LevelPtr level = options.ignore_files && options.parents ? parent_levels(base, options) : nullptr;
            if (options.ignore_files && !options.require_git && options.git_global && !(level && level->in_repo)) {
                // Outside a repository the global excludes still hold when git is not required.
                if (auto global = global_excludes_file()) {
                    auto outside = std::make_shared<IgnoreLevel>();
                    outside->global = std::make_shared<IgnoreRules>(IgnoreRules::from_file(base, *global));
                    // The extra level is put innermost with the existing chain as its parent, so
                    // .ignore files above the base still apply.
                    outside->parent = std::move(level);
                    level = std::move(outside);
                }
            }
            pending.emplace(Frame{base.native(), "", 0, std::move(level), st.st_dev, st.st_ino, {}, {}, 0});
        }
        return true;
    }

    // No max_depth means no limit; a max_depth of 0 yields the base alone.
    bool descends_into(std::size_t depth) const { return !options.max_depth || depth < *options.max_depth; }
};

Walker::Walker(fs::path base, WalkerOptions options, EntryFilter filter)
    : state_(std::make_unique<State>()) {
    state_->base = std::move(base);
    state_->options = options;
    state_->filter = std::move(filter);
}

Walker::Walker(Walker&&) noexcept = default;
// The move constructor and destructor are defined here because State is complete only in this
// file. A moved-from walker has no state, so next must not be called on it.
Walker::~Walker() = default;

// The limit counts everything handed out, the base and error items included, but not entries that
// were filtered or ignored. With max_entries 3 that is the base and two more.
bool Walker::next(WalkItem& item) {
    if (state_->options.max_entries && state_->yielded >= *state_->options.max_entries) return false;
    if (!state_->next(item)) return false;
    ++state_->yielded;
    return true;
}

bool holds_repository_marker(const fs::path& dir) { return entry_exists(dir / ".git") || entry_exists(dir / ".jj"); }

// The search starts at dir itself and returns the nearest match. An absolute path ends at the
// filesystem root. A relative "a/b" tries "a/b", "a" and then the empty path, which looks in the
// working directory, and goes no higher.
std::optional<fs::path> find_repository_marker(const fs::path& dir) {
    for (fs::path at = dir;; at = at.parent_path()) {
        if (holds_repository_marker(at)) return at;
        if (at.empty() || at == at.parent_path()) return std::nullopt;
    }
}

}  // namespace quorvel::capabilities::world
