// The bounded, ignore-aware walk: its file set against git's own view of a repository, the
// switches and skip lists, the budgets, link loops and unreadable directories.
#include "capabilities/world/local_world.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "capabilities/support/temp_tree.hpp"
#include "capabilities/tools/walk_setup.hpp"

namespace quorvel::capabilities::world {
namespace {

namespace fs = std::filesystem;

// Returns only what the command wrote to standard output. A failed popen gives an empty string and
// the status from pclose is dropped, so a caller learns of a failing command only by checking the
// text.
std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

// Empty lines are dropped and a last line without a newline still counts: "a\n\nb" gives {a, b}.
// Nothing is trimmed, which matters for the file below whose name ends in a space.
std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.insert(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A clock whose monotonic time moves on one second every time it is read.
class TickingClock final : public Clock {
public:
    WallTime wall_now() const override { return WallTime{}; }
    // The post-increment makes the first read return 0 s, the second 1 s and so on. A walk that
    // reads its start time first therefore sees one second less than its number of reads.
    MonoTime mono_now() const override { return MonoTime{} + std::chrono::seconds(ticks_++); }
    void sleep_for(std::chrono::nanoseconds) override {}

private:
    // Mutable because mono_now() is const yet has to advance the count.
    mutable long ticks_ = 0;
};

class WalkerTest : public ::testing::Test {
protected:
    testing::TempTree tree;
    async::Runtime runtime;

    // Without a world the walk runs unfenced. A failed walk is recorded as a non-fatal failure and
    // comes back as an empty WalkResult, so the expectations that follow still run and may add
    // failures of their own.
    WalkResult walk(const fs::path& base, WalkOptions options, const std::shared_ptr<LocalWorld>& world = nullptr,
                    const std::string& project = ".quorvel") {
        auto w = world ? world : LocalWorld::unfenced();
        // The skip predicate and the walk take the same respect_gitignore value, so a test that
        // turns the switch off relaxes both the rule files and the list of skipped directory
        // names.
        auto skip = tools::skip_dir_predicate(project, options.respect_gitignore);
        auto result = runtime.block_on(w->walk(base, skip, async::CancelToken(), options));
        EXPECT_TRUE(result) << (result ? "" : result.error().message);
        return result ? *result : WalkResult{};
    }

    // The relative path is worked out from the text alone, without touching the disk, so base must
    // be spelled the way the walk reports its files. Being a set, the result ignores order and
    // would hide a file reported twice.
    std::set<std::string> relative_files(const WalkResult& result, const fs::path& base) {
        std::set<std::string> out;
        for (const fs::path& f : result.files) out.insert(f.lexically_relative(base).generic_string());
        return out;
    }
};

// Paths git lists that the walk leaves out on purpose: anything under a skipped directory name.
bool under_skipped_dir(const std::string& rel) {
    // Only components followed by a slash are tested, so the file name itself is not. For
    // "node_modules/pkg/index.js" the first part already matches; for "docs/c.txt" only "docs" is
    // looked at.
    std::size_t start = 0;
    for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', start)) {
        const std::string part = rel.substr(start, slash - start);
        if (tools::is_build_or_cache_dir(part) || part == ".quorvel") return true;
        start = slash + 1;
    }
    return false;
}

// One dotted component anywhere is enough: ".github/workflow.yml" matches by its first character,
// "a/.x" by "/.". The path must not be empty because of front(); lines_of() yields no empty
// entries.
bool is_hidden_path(const std::string& rel) {
    return rel.front() == '.' || rel.find("/.") != std::string::npos;
}

// Git acts as the oracle: the expected set is what git lists, less the deliberate differences, so
// the ignore rules are not worked out a second time by hand in the test.
TEST_F(WalkerTest, FindsWhatGitListsLessTheSkipLists) {
    const fs::path repo = tree.dir("repo");
    ASSERT_EQ(std::system(("git init -q " + repo.string()).c_str()), 0);
    // These cover the pattern forms: a later "!keep.log" overrides "*.log", the leading slash
    // keeps "/rootonly.txt" from matching sub/rootonly.txt, "**" spans docs/a/b, and the escaped
    // hash makes "#hash.txt" a pattern instead of a comment.
    tree.file("repo/.gitignore", "*.log\n!keep.log\nbuild_out/\n/rootonly.txt\ndocs/**/*.tmp\n# comment\n\\#hash.txt\n");
    // A deeper file overrides its parents: sub/important.log comes back although the root ignores
    // "*.log", while sub/other.log stays ignored. "/anchored/" is tied to sub, so sub/anchored/x
    // goes and sub/deep/anchored/y stays.
    tree.file("repo/sub/.gitignore", "local.txt\n!important.log\n/anchored/\n");
    // These rules reach below their own directory: a/b/c/y.tmp is ignored and a/b/c/x.tmp is
    // brought back.
    tree.file("repo/a/b/.gitignore", "*.tmp\n!x.tmp\n");
    tree.file("repo/.git/info/exclude", "excluded_by_info.txt\n");
    tree.file("repo/.git/config-excludes", "from_global.txt\n");
    // Git prefers the repository's own setting to the user's, so an excludes file belonging to
    // whoever runs the test does not change git's list.
    ASSERT_EQ(std::system(("git -C " + repo.string() + " config core.excludesFile " +
                           (repo / ".git/config-excludes").string())
                              .c_str()),
              0);
    // Besides the rule cases, the list has directories from the skip list, hidden names, and names
    // with inner and trailing spaces, which would expose careless splitting or trimming.
    for (const char* rel :
         {"main.c", "debug.log", "keep.log", "build_out/x.o", "rootonly.txt", "sub/rootonly.txt", "docs/a/b/c.tmp",
          "docs/c.txt", "#hash.txt", "sub/local.txt", "sub/important.log", "sub/other.log", "sub/anchored/x",
          "sub/deep/anchored/y", "a/b/c/deep.txt", "a/b/c/y.tmp", "a/b/c/x.tmp", "excluded_by_info.txt",
          "from_global.txt", "node_modules/pkg/index.js", "target/out.bin", ".venv-py311/lib.py", "AppData/x.txt",
          "Build/made.txt", ".quorvel/state.json", ".hidden_file", ".github/workflow.yml", "tmp/scratch.txt",
          "sp ace/name with space.txt", "trailing_space.txt "})
        tree.file("repo/" + std::string(rel), "x\n");
    // sub/local.txt is ignored by sub/.gitignore, so a plain add would refuse it; -f makes it both
    // tracked and ignored, the one case where git's list and the rules disagree.
    ASSERT_EQ(std::system(("git -C " + repo.string() + " add -f main.c sub/local.txt").c_str()), 0);

    // The options -co list tracked and untracked files together, and --exclude-standard applies
    // the .gitignore files, info/exclude and core.excludesFile to the untracked ones.
    const std::set<std::string> git = lines_of(run_command(
        "cd " + repo.string() + " && git -c core.quotePath=false ls-files -co --exclude-standard"));
    // run_command() hides failures, so an empty list here is the sign that git did not run
    // properly.
    ASSERT_FALSE(git.empty());
    for (bool hidden : {true, false}) {
        std::set<std::string> expected;
        for (const std::string& rel : git) {
            // A tracked file stays listed by git even when ignored; the walk goes by the rules.
            if (rel == "sub/local.txt") continue;
            if (!under_skipped_dir(rel) && (hidden || !is_hidden_path(rel))) expected.insert(rel);
        }
        WalkOptions options;
        options.include_hidden = hidden;
        auto result = walk(repo, options);
        EXPECT_EQ(relative_files(result, repo), expected) << "include_hidden=" << hidden;
        // Leaving a path out by rule or by name is not an error, so it must not raise the skipped
        // counter.
        EXPECT_EQ(result.stats.skipped, 0u);
    }
    // From a subdirectory, the repository's and the parents' rules still hold.
    const std::set<std::string> git_sub = lines_of(
        run_command("cd " + (repo / "sub").string() + " && git ls-files -co --exclude-standard"));
    // Run inside sub, git prints paths relative to sub, which matches the base given to the walk.
    // Two entries are then removed: local.txt, tracked but ignored, and .gitignore, hidden under
    // the default options.
    std::set<std::string> expected_sub = git_sub;
    expected_sub.erase("local.txt");
    expected_sub.erase(".gitignore");
    EXPECT_EQ(relative_files(walk(repo / "sub", WalkOptions{}), repo / "sub"), expected_sub);
}

TEST_F(WalkerTest, LinkedWorktreeUsesItsRepositorysExcludeFileAndSettings) {
    // A linked worktree's ".git" is a file naming its git directory; the exclude file and the
    // configuration live in the directory that the worktrees of one repository share.
    const fs::path repo = tree.dir("main");
    const fs::path linked = tree / "linked";
    // The identity is passed on the command line so that the commit works on a machine with no git
    // user configured.
    const std::string git = "git -c user.name=t -c user.email=t@example.invalid -C " + repo.string() + " ";
    ASSERT_EQ(std::system((git + "init -q").c_str()), 0);
    // The worktree is added from an existing commit, and an empty one leaves no tracked files, so
    // git's list below holds only the untracked files written by this test.
    ASSERT_EQ(std::system((git + "commit -q --allow-empty -m first").c_str()), 0);
    ASSERT_EQ(std::system((git + "worktree add -q " + linked.string()).c_str()), 0);
    tree.file("main/.git/info/exclude", "from_exclude.txt\n");
    tree.file("main/.git/excludes-setting", "from_setting.txt\n");
    ASSERT_EQ(std::system((git + "config core.excludesFile " + (repo / ".git/excludes-setting").string()).c_str()), 0);
    for (const char* rel : {"kept.txt", "from_exclude.txt", "from_setting.txt", "sub/from_exclude.txt"})
        tree.file("linked/" + std::string(rel), "x\n");
    const std::set<std::string> listed =
        lines_of(run_command("cd " + linked.string() + " && git ls-files -co --exclude-standard"));
    // Pinning git's own answer shows that both rule sources took effect, so the comparison after
    // it cannot pass on two equally wrong or empty lists.
    EXPECT_EQ(listed, (std::set<std::string>{"kept.txt"}));
    EXPECT_EQ(relative_files(walk(linked, WalkOptions{}), linked), listed);
    // Starting below the worktree's root, the walk must look upwards to find the ".git" file and
    // through it the shared exclude file; otherwise sub/from_exclude.txt would be reported.
    EXPECT_EQ(relative_files(walk(linked / "sub", WalkOptions{}), linked / "sub"), std::set<std::string>{});
}

// The two rule files differ in scope: .gitignore needs a repository around it, .ignore does not.
// Turning respect_gitignore off disables .ignore as well, which brings secret.txt back. The rule
// files themselves are missing from both sets because they are hidden.
TEST_F(WalkerTest, IgnoreFilesAndTheIgnoreSwitch) {
    tree.file("p/.ignore", "secret.txt\n");
    tree.file("p/.gitignore", "gitignored.txt\n");
    tree.file("p/secret.txt");
    tree.file("p/gitignored.txt");
    tree.file("p/plain.txt");
    // Outside a repository only .ignore applies.
    WalkOptions on;
    EXPECT_EQ(relative_files(walk(tree / "p", on), tree / "p"), (std::set<std::string>{"gitignored.txt", "plain.txt"}));
    WalkOptions off;
    off.respect_gitignore = false;
    EXPECT_EQ(relative_files(walk(tree / "p", off), tree / "p"),
              (std::set<std::string>{"gitignored.txt", "plain.txt", "secret.txt"}));
}

// An ignore file that is a FIFO would block a plain open for ever; it is no rule file.
TEST_F(WalkerTest, IgnoreFileThatIsNotARegularFileHoldsNoRules) {
    tree.file("q/a.txt");
    tree.file("q/sub/b.txt");
    // One FIFO lies in the base and one in a subdirectory, so rule files are tried at both levels.
    // Nobody writes to them, so a regression shows up as a hanging test, not as a failed
    // expectation.
    ASSERT_EQ(::mkfifo((tree / "q/.ignore").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((tree / "q/sub/.ignore").c_str(), 0600), 0);
    EXPECT_EQ(relative_files(walk(tree / "q", WalkOptions{}), tree / "q"),
              (std::set<std::string>{"a.txt", "sub/b.txt"}));
}

// Each directory holds one file, so a top-level name in the result proves that the walk entered
// it. The four cases cover both switches in combination.
TEST_F(WalkerTest, SwitchesDecideWhichDirectoriesAreEntered) {
    const fs::path base = tree.dir("w");
    for (const char* dir : {"node_modules", "target", ".venv-py311", "AppData", ".quorvel", "Build", ".svn", ".hg",
                            ".git", ".github", "src"})
        tree.file("w/" + std::string(dir) + "/f.txt");
    tree.file("w/.env");
    tree.file("w/ignored/f.txt");
    tree.file("w/.ignore", "ignored/\n");
    struct Case {
        bool respect_gitignore, include_hidden;
        std::set<std::string> dirs;  // top-level names whose file was found
    };
    // .git and .quorvel appear in no case. .svn and .hg appear only with both switches on.
    // node_modules, target and AppData need the rules off, and .venv-py311 needs them off and
    // hidden names included.
    const Case cases[] = {
        {true, false, {"Build", "src"}},
        {true, true, {".env", ".github", ".hg", ".ignore", ".svn", "Build", "src"}},
        {false, false, {"AppData", "Build", "ignored", "node_modules", "src", "target"}},
        {false, true,
         {".env", ".github", ".ignore", ".venv-py311", "AppData", "Build", "ignored", "node_modules", "src", "target"}},
    };
    for (const Case& c : cases) {
        WalkOptions options;
        options.respect_gitignore = c.respect_gitignore;
        options.include_hidden = c.include_hidden;
        std::set<std::string> seen;
        // The path is cut at its first slash. A top-level file has none, find() returns npos and
        // the whole name is kept, which is how .env and .ignore get into the sets.
        for (const std::string& rel : relative_files(walk(base, options), base)) seen.insert(rel.substr(0, rel.find('/')));
        EXPECT_EQ(seen, c.dirs) << c.respect_gitignore << c.include_hidden;
    }
}

TEST_F(WalkerTest, BudgetsEndTheWalkWithTheirFlags) {
    for (int i = 0; i < 5; ++i) tree.file("b/f" + std::to_string(i) + ".txt");
    WalkOptions one;
    one.max_entries = 0;  // clamped to 1: only the base is visited
    auto limited = walk(tree / "b", one);
    // The base counts as an entry, so a limit of one is used up before any file is reached.
    EXPECT_TRUE(limited.files.empty());
    EXPECT_EQ(tools::scan_summary(limited.stats),
              "Scan incomplete: 1 entries visited; 0 unreadable, restricted or invalid entries skipped; entry limit "
              "reached. Narrow the search path if needed.");
    // Six entries are the base plus five files; reading the directory without error adds nothing.
    auto full = walk(tree / "b", WalkOptions{});
    EXPECT_EQ(full.files.size(), 5u);
    EXPECT_EQ(tools::scan_summary(full.stats),
              "Scan completed: 6 entries visited; 0 unreadable, restricted or invalid entries skipped. Narrow the "
              "search path if needed.");

    TickingClock clock;
    LocalWorld::Settings settings;
    // The settings hold a bare pointer, so the clock is declared first and outlives the world made
    // from them.
    settings.clock = &clock;
    WalkOptions timed;
    timed.timeout_secs = 3;
    // The start is read at 0 s, which puts the limit of 3 s at the fourth read; two entries get
    // through before it.
    auto slow = walk(tree / "b", timed, std::make_shared<LocalWorld>(settings));
    EXPECT_TRUE(slow.stats.timed_out);
    EXPECT_FALSE(slow.stats.entry_limit_hit);
    EXPECT_EQ(slow.stats.visited, 2u);  // reads at 1 s and 2 s pass, the one at 3 s stops
}

// Both ends of the timeout range are checked, 5000 to 300 and 0 to 1, but only the upper end for
// entries, since the walk with max_entries 0 above covers the lower.
TEST_F(WalkerTest, ClampsBudgets) {
    WalkOptions options;
    options.timeout_secs = 5000;
    options.max_entries = 5'000'000;
    auto clamped = clamp_walk_options(options);
    EXPECT_EQ(clamped.timeout_secs, 300u);
    EXPECT_EQ(clamped.max_entries, 1'000'000u);
    options.timeout_secs = 0;
    EXPECT_EQ(clamp_walk_options(options).timeout_secs, 1u);
}

TEST_F(WalkerTest, LinkLoopIsSkippedOnce) {
    tree.file("l/a/file.txt");
    // The link leads back to its own ancestor, so following it blindly would give a/loop/a/loop
    // and so on without end.
    tree.link("l/a/loop", tree / "l");
    tree.file("l/target_file.txt");
    tree.link("l/file_link.txt", tree / "l/target_file.txt");
    WalkOptions follow;
    follow.follow_symlinks = true;
    auto followed = walk(tree / "l", follow);
    // Only the loop counts as skipped. The link to a file is reported under its own name beside
    // its target, so one file on disk can appear twice.
    EXPECT_EQ(followed.stats.skipped, 1u);
    EXPECT_EQ(relative_files(followed, tree / "l"),
              (std::set<std::string>{"a/file.txt", "file_link.txt", "target_file.txt"}));
    auto plain = walk(tree / "l", WalkOptions{});
    // With following off, the loop link is passed over without being counted as skipped.
    EXPECT_EQ(plain.stats.skipped, 0u);
}

TEST_F(WalkerTest, FencedWalkSkipsLinksLeadingOut) {
    tree.file("root/in.txt");
    tree.file("elsewhere/secret.txt");
    tree.link("root/out.txt", tree / "elsewhere/secret.txt");
    auto fenced = std::make_shared<LocalWorld>(tree / "root");
    // The base "." stands for the fence's root, and the files come back as full paths, which is
    // why they are compared with tree / "root". Unlike the unfenced walk above, the link leading
    // out is counted as skipped.
    auto result = walk(".", WalkOptions{}, fenced);
    EXPECT_EQ(relative_files(result, tree / "root"), (std::set<std::string>{"in.txt"}));
    EXPECT_EQ(result.stats.skipped, 1u);
}

// Run as an unprivileged child (root reads any directory): prints the walk's counters.
TEST(WalkerChild, ReportsCounters) {
    // The variable is set only on the command line built by UnreadableDirectoryIsSkipped, so an
    // ordinary run of the suite skips this test.
    const char* dir = std::getenv("QUORVEL_WALK_CHILD_DIR");
    if (!dir) GTEST_SKIP() << "only run as a child";
    async::Runtime runtime;
    auto result = runtime.block_on(LocalWorld::unfenced()->walk(dir, {}, async::CancelToken(), WalkOptions{}));
    ASSERT_TRUE(result);
    // The parent searches for this text, so the order visited, skipped, files and the spacing must
    // match its "COUNTERS 4 1 1".
    std::printf("COUNTERS %llu %llu %zu\n", static_cast<unsigned long long>(result->stats.visited),
                static_cast<unsigned long long>(result->stats.skipped), result->files.size());
    std::printf("SUMMARY %s\n", tools::scan_summary(result->stats).c_str());
}

TEST_F(WalkerTest, UnreadableDirectoryIsSkipped) {
    const fs::path base = tree.dir("u");
    tree.file("u/ok.txt");
    tree.file("u/locked/hidden.txt");
    // This leaves mode 0755 on the temporary root; a child under another user id must be able to
    // pass through it to reach both the tree and the copied binary.
    fs::permissions(tree.path(), fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // Locked only after hidden.txt has been written into it; the other way round, an unprivileged
    // run could not create the file.
    fs::permissions(base / "locked", fs::perms::none);
    std::string command = "QUORVEL_WALK_CHILD_DIR='" + base.string() + "' ";
    // Mode bits do not stop root from reading, so a root run drops user, group and supplementary
    // groups before starting the child.
    if (::geteuid() == 0) command += "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    // A copy of this binary, so that the child can run it wherever the build lives.
    const fs::path self = tree / "walker-child";
    // The copy lies beside u, not inside it, so it does not add to the visited count.
    fs::copy_file(fs::read_symlink("/proc/self/exe"), self);
    fs::permissions(self, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // The filter runs the reporting test alone, and merging standard error lets the failure
    // messages below show why a child did not start.
    command += self.string() + " --gtest_filter=WalkerChild.ReportsCounters 2>&1";
    const std::string out = run_command(command);
    // Access is restored before the checks, so the temporary tree can be removed whatever their
    // outcome.
    fs::permissions(base / "locked", fs::perms::owner_all);
    // base, ok.txt, locked, and the error reading locked
    EXPECT_NE(out.find("COUNTERS 4 1 1"), std::string::npos) << out;
    // One skipped entry is enough to make the summary say "incomplete", even though no limit was
    // reached.
    EXPECT_NE(out.find("SUMMARY Scan incomplete: 4 entries visited; 1 unreadable, restricted or invalid entries "
                       "skipped. Narrow the search path if needed."),
              std::string::npos)
        << out;
}

TEST_F(WalkerTest, ListFilesUsesFixedSwitchesWithoutBudgets) {
    tree.file("lf/a.txt");
    tree.file("lf/.hidden.txt");
    tree.file("lf/skipme/b.txt");
    tree.file("lf/node_modules/c.txt");
    tree.file("lf/.ignore", "ignored.txt\n");
    tree.file("lf/ignored.txt");
    // The caller's predicate alone decides which directory names are left out: node_modules/c.txt
    // is listed because only "skipme" is named here. The .ignore rules and the omission of hidden
    // files apply without being asked for.
    auto skip = [](std::string_view name) { return name == "skipme"; };
    auto files = runtime.block_on(LocalWorld::unfenced()->list_files(tree / "lf", skip, async::CancelToken()));
    ASSERT_TRUE(files);
    std::set<std::string> rel;
    for (const fs::path& f : *files) rel.insert(f.lexically_relative(tree / "lf").generic_string());
    EXPECT_EQ(rel, (std::set<std::string>{"a.txt", "node_modules/c.txt"}));
}

}  // namespace
}  // namespace quorvel::capabilities::world
