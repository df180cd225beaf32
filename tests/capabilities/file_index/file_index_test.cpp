// The project file index: what a build keeps, its caps, the query order, the refresh age on an
// injected clock, superseded builds, mention completion, and the walker switches it relies on.
#include "capabilities/file_index/file_index.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "capabilities/file_index/mention_files.hpp"
#include "capabilities/support/temp_tree.hpp"
#include "capabilities/world/walker.hpp"

namespace quorvel::capabilities::file_index {
namespace {

namespace fs = std::filesystem;

// Builds small directory trees on disk and checks the path lists that come out of them. Tests of a
// build compare sets through paths_of, as they make few claims about order; tests of a query use
// ordered_paths, where the ranking is the point. The FileIndex tests act as the owner on the test
// thread: a refresh starts a build elsewhere, poll takes its result over, and results then gives
// the new list. Where timing matters, a hand-moved clock or a promise held by the test decides it.
std::set<std::string> paths_of(const std::vector<FileEntry>& entries) {
    std::set<std::string> out;
    for (const FileEntry& e : entries) out.insert(e.path);
    return out;
}

// Keeps order and repeats, both of which paths_of would hide.
std::vector<std::string> ordered_paths(const std::vector<FileEntry>& entries) {
    std::vector<std::string> out;
    for (const FileEntry& e : entries) out.push_back(e.path);
    return out;
}

// Polls until the background build has been taken over; fails after a generous wait.
void take_over(FileIndex& index) {
    // Up to 2,000 rounds of 5 ms, so at least ten seconds before giving up. The second look at
    // building skips the sleep once poll has finished the job.
    for (int i = 0; i < 2000 && index.building(); ++i) {
        index.poll();
        if (index.building()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A fatal assertion in a helper returns from the helper alone; the calling test carries on
    // with its own checks.
    ASSERT_FALSE(index.building()) << "the background build never finished";
}

TEST(FileIndexBuild, KeepsFilesAndDirectoriesWithoutSpacesOrGitMetadata) {
    testing::TempTree tree;
    tree.file("src/main.rs");
    // The space sits in the directory's name, so the directory and the file below it both drop
    // out.
    tree.file("my docs/readme.md");
    // Needed for two reasons: it must be missing from the result itself, and it makes the root a
    // git repository, so that the build/ rule counts. With .jj alone the rule would not hold, as
    // the jj case further down shows.
    tree.file(".git/config");
    tree.file(".jj/repo/store");
    tree.file(".gitignore", "build/\n");
    tree.file("build/out.o");
    // U+00A0 is the bytes C2 A0 in UTF-8, so the whitespace check has to reach beyond ASCII. The
    // escape ends before the x, which is no hex digit.
    tree.file("notes\xC2\xA0x.txt");  // a no-break space
    const auto entries = file_index_build(tree.path(), /*shallow=*/false, "", nullptr);
    EXPECT_EQ(paths_of(entries), (std::set<std::string>{".gitignore", ".jj/", ".jj/repo/", ".jj/repo/store", "src/",
                                                        "src/main.rs"}));
    // The number in an entry counts path components, so src/main.rs has 2, and the flag marks
    // directories. Directory paths also end in a slash.
    for (const FileEntry& e : entries) {
        if (e.path == "src/main.rs") {
            EXPECT_EQ(e, (FileEntry{"src/main.rs", 2, false}));
        }
    }
}

TEST(FileIndexBuild, PriorityDirectoriesComeFirstWithinTheirBudget) {
    testing::TempTree tree;
    tree.file(".claude/.gitignore", "*.log\n");
    // With 2,500 files, .claude alone is larger than the priority budget, so the budget has to cut
    // it off.
    for (int i = 0; i < 2500; ++i) tree.file(".claude/f" + std::to_string(i) + ".log");
    tree.file(".agents/a.md");
    tree.file("extra/x.md");
    tree.file("src/main.rs");
    const auto entries = file_index_build(tree.path(), /*shallow=*/false, "extra", nullptr);
    // Fatal, because the loop below indexes the list up to the budget.
    ASSERT_GE(entries.size(), kPriorityBudget);
    // The first 2,000 come from .claude, ignore rules off.
    for (std::size_t i = 0; i < kPriorityBudget; ++i) EXPECT_TRUE(entries[i].path.starts_with(".claude/")) << i;
    const auto paths = paths_of(entries);
    // A path found by both the priority walk and the project walk would make the set smaller than
    // the list.
    EXPECT_EQ(paths.size(), entries.size()) << "no duplicates";
    // These three are listed even though .claude has more files than the budget holds.
    EXPECT_TRUE(paths.contains(".agents/a.md"));
    EXPECT_TRUE(paths.contains("extra/x.md"));
    EXPECT_TRUE(paths.contains("src/main.rs"));
    // The project walk honours .claude's own ignore file, so no more of its .log files come in.
    const auto logs = std::count_if(entries.begin(), entries.end(),
                                    [](const FileEntry& e) { return e.path.ends_with(".log"); });
    // The first 2,000 entries lie under .claude/, so a count below 2,000 means that at least one
    // of them is not a .log file, and that the project walk did not make up the difference with
    // more logs.
    EXPECT_LT(logs, 2000);
}

TEST(FileIndexBuild, ShallowBuildsStayAtTheTopLevel) {
    testing::TempTree tree;
    tree.file(".claude/skills/x.md");
    tree.file(".agents/y.md");
    tree.file("src/main.rs");
    tree.file("top.txt");
    // Priority directories get no deeper look here: .claude/ and .agents/ appear by name, their
    // contents do not.
    EXPECT_EQ(paths_of(file_index_build(tree.path(), /*shallow=*/true, "", nullptr)),
              (std::set<std::string>{".agents/", ".claude/", "src/", "top.txt"}));
    // The flag is set before the build begins, and the answer is an empty list, not a partial one.
    // A null flag, as in the other calls, means that the build cannot be cancelled.
    auto cancelled = std::make_shared<std::atomic<bool>>(true);
    EXPECT_TRUE(file_index_build(tree.path(), /*shallow=*/false, "", cancelled).empty());
}

TEST(FileIndexBuild, IgnoreFilesHoldOutsideARepositoryAndGitRulesOnlyInsideOne) {
    testing::TempTree tree;
    tree.file("plain/.gitignore", "*.tmp\n");
    tree.file("plain/a.tmp");
    tree.file("plain/b.rs");
    // No repository marker in this root, yet its .gitignore hides a.tmp.
    EXPECT_EQ(paths_of(file_index_build(tree.path() / "plain", false, "", nullptr)),
              (std::set<std::string>{".gitignore", "b.rs"}));

    // A .jj marker makes the root a repository: git's rules then hold only inside a git one.
    tree.file("jj/.jj/repo");
    tree.file("jj/.gitignore", "*.tmp\n");
    tree.file("jj/a.tmp");
    tree.file("jj/.ignore", "*.skip\n");
    tree.file("jj/c.skip");
    // a.tmp stays because git's rules are off under a .jj marker, while c.skip is still hidden by
    // .ignore. Here .jj/repo is a plain file, hence no slash at its end.
    EXPECT_EQ(paths_of(file_index_build(tree.path() / "jj", false, "", nullptr)),
              (std::set<std::string>{".gitignore", ".ignore", ".jj/", ".jj/repo", "a.tmp"}));
    // The search climbs from the given path and returns the directory that holds the marker, not
    // the marker.
    EXPECT_EQ(world::find_repository_marker(tree.path() / "jj" / ".jj" / "repo"), tree.path() / "jj");
    EXPECT_EQ(world::find_repository_marker(tree.path() / "plain"), std::nullopt);
}

TEST(FileIndexQuery, PrefixNeedleOrderAndCap) {
    const std::vector<FileEntry> entries = {
        {"src/", 1, true},           {"src/z.rs", 2, false},         {"src/deep/", 2, true},
        {"src/deep/main.rs", 3, false}, {"src/a.rs", 2, false},      {"Src/deep/main.rs", 3, false},
        {"src/Main.rs", 2, false},   {"README.md", 1, false},        {"docs/", 1, true},
    };
    // An empty needle lists direct children of the prefix, directories first, then by byte order,
    // so Main.rs comes before a.rs. A needle searches the whole subtree without regard to case and
    // puts shallower paths first: "Main" gives src/Main.rs at depth 2, then src/deep/main.rs at
    // depth 3. The prefix does respect case, which keeps Src/deep/main.rs out. A directory is not
    // listed under its own prefix.
    const struct {
        std::string prefix, needle;
        std::vector<std::string> paths;
    } cases[] = {
        {"src/", "", {"src/deep/", "src/Main.rs", "src/a.rs", "src/z.rs"}},
        {"src/", "Main", {"src/Main.rs", "src/deep/main.rs"}},
        {"", "", {"docs/", "src/", "README.md"}},
        {"", "readme", {"README.md"}},
        {"src/deep/", "", {"src/deep/main.rs"}},
        {"nope/", "", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ordered_paths(file_index_query(entries, c.prefix, c.needle)), c.paths) << c.prefix << "|" << c.needle;

    std::vector<FileEntry> many;
    for (int i = 0; i < 100; ++i) many.push_back({"f" + std::to_string(i), 1, false});
    EXPECT_EQ(file_index_query(many, "", "").size(), kQueryResultCap);
}

TEST(FileIndex, RefreshesOnlyWhenTheListIsOlderThanTwoWholeSeconds) {
    testing::TempTree tree;
    tree.file("a.txt");
    // Declared before the index, which holds a pointer to it, so that it is destroyed after the
    // index.
    ManualClock clock;
    FileIndex index(tree.path(), "", &clock);
    index.maybe_refresh();
    EXPECT_FALSE(index.building()) << "a never-built index is not started here";
    // Stores a list stamped with the clock's current time, which gives the age a starting point
    // without a real build.
    index.store({{"a.txt", 1, false}});
    // Age is counted in whole seconds: 2,500 ms is 2, which is not more than 2. Another 500 ms
    // makes it 3, and the refresh starts.
    clock.advance(std::chrono::milliseconds(2500));
    index.maybe_refresh();
    EXPECT_FALSE(index.building());
    clock.advance(std::chrono::milliseconds(500));
    index.maybe_refresh();
    EXPECT_TRUE(index.building());
    take_over(index);
    // The manual clock stands still during the build, so equality shows that the stamp was read
    // from it.
    EXPECT_EQ(index.last_build(), clock.mono_now());
}

TEST(FileIndex, ASupersededBuildIsDropped) {
    testing::TempTree tree;
    // Enough files that the first build is likely still running when reset comes. The expected
    // result is the same if it has already finished.
    for (int i = 0; i < 300; ++i) tree.file("old/f" + std::to_string(i));
    tree.file("new/only.txt");
    FileIndex index(tree.path() / "old", "");
    index.start_refresh();
    // After the reset, results from the old root must not be taken over, whichever build ends
    // first.
    index.reset(tree.path() / "new");
    index.start_refresh();
    take_over(index);
    ASSERT_TRUE(index.results());
    EXPECT_EQ(paths_of(*index.results()), std::set<std::string>{"only.txt"});
}

TEST(FileIndex, TheOwnerOutlivesItsBuildsWakeUp) {
    testing::TempTree tree;
    tree.file("a.txt");
    struct Seen {
        std::promise<void> entered;
        std::atomic<bool> finished = false;
    };
    // Shared with the callback, which writes to it from the build's side, so its life does not
    // hang on this scope.
    auto seen = std::make_shared<Seen>();
    auto entered = seen->entered.get_future();
    {
        FileIndex index(tree.path(), "", nullptr, [seen] {
            seen->entered.set_value();
            // Long enough that an index that did not wait would be gone by now.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            seen->finished = true;
        });
        index.start_refresh();
        // Leaves the block only once the callback is running, so the index is destroyed while the
        // callback sleeps. Its destructor has to wait for finished to become true.
        ASSERT_EQ(entered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    EXPECT_TRUE(seen->finished) << "the index was destroyed while its build was still waking it";
}

TEST(FileIndex, ABuildThatDiesKeepsTheListAndIsRetriedInTheBackground) {
    testing::TempTree tree;
    struct Builds {
        std::mutex mutex;
        std::vector<std::thread::id> threads;
        std::promise<void> release;
    };
    auto builds = std::make_shared<Builds>();
    // A shared future can be copied along with the lambda that captures it; a plain future can
    // only be moved.
    auto released = builds->release.get_future().share();
    auto build = [builds, released](const fs::path&, const std::string&, const CancelFlag&) {
        std::size_t call = 0;
        {
            // The build's thread writes this list while calls() reads its size from the test
            // thread.
            std::lock_guard lock(builds->mutex);
            builds->threads.push_back(std::this_thread::get_id());
            call = builds->threads.size();
        }
        if (call == 1) throw std::runtime_error("walk failed");
        // Holds the second build open so that the state in between can be checked. The time limit
        // keeps a failed assertion from leaving the index waiting for good on a build that was not
        // released.
        released.wait_for(std::chrono::seconds(30));
        return std::vector<FileEntry>{{"new.txt", 1, false}};
    };
    auto calls = [&] {
        std::lock_guard lock(builds->mutex);
        return builds->threads.size();
    };
    FileIndex index(tree.path(), "", nullptr, {}, build);
    index.store({{"old.txt", 1, false}});
    index.start_refresh();
    for (int i = 0; i < 2000 && calls() < 2; ++i) {
        index.poll();
        if (calls() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(calls(), 2u) << "the dead build was not replaced";
    // The retry is held at this point, so the old list must still be served.
    EXPECT_TRUE(index.building());
    EXPECT_EQ(ordered_paths(*index.results()), std::vector<std::string>{"old.txt"});
    builds->release.set_value();
    take_over(index);
    EXPECT_EQ(ordered_paths(*index.results()), std::vector<std::string>{"new.txt"});
    // Covers the failed call as well as the retry: a build run inside poll would have recorded the
    // test's own thread.
    for (const std::thread::id id : builds->threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(MentionFiles, FirstAnswerComesAtOnceAndTheWholeFollows) {
    testing::TempTree tree;
    tree.file("src/deep/main.rs");
    tree.file("src/lib.rs");
    tree.file("README.md");
    // Atomic, since a build's thread may call the callback, and declared before mentions so that
    // it outlives it.
    std::atomic<int> woken = 0;
    MentionFiles mentions("", nullptr, [&] { ++woken; });
    EXPECT_EQ(ordered_paths(mentions.complete(tree.path(), "")), (std::vector<std::string>{"src/", "README.md"}));
    std::vector<FileEntry> deep;
    for (int i = 0; i < 2000 && deep.empty(); ++i) {
        // The query splits into the prefix src/ and the needle MAI, matched without regard to
        // case. The first, top-level list has no src/deep/main.rs, so the answer stays empty until
        // the full list is in.
        deep = mentions.complete(tree.path(), "src/MAI");
        if (deep.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(ordered_paths(deep), std::vector<std::string>{"src/deep/main.rs"});
    EXPECT_GE(woken.load(), 1);

    testing::TempTree other;
    other.file("other.txt");
    // A new root is answered at once from its own top level, with nothing left of the former tree.
    EXPECT_EQ(ordered_paths(mentions.complete(other.path(), "")), std::vector<std::string>{"other.txt"});
}

TEST(WalkerSwitches, DepthAndEntryLimitsAndFinerIgnoreSwitches) {
    testing::TempTree tree;
    tree.file("a/b/c.txt");
    tree.file("x.txt");
    tree.file(".ignore", "x.txt\n");
    tree.file(".gitignore", "a/\n");
    // Paths are made relative to the root, which itself comes out as ".". Both dot files exist on
    // disk but belong to none of the expected sets.
    auto names = [&](world::WalkerOptions options) {
        std::set<std::string> out;
        world::Walker walker(tree.path(), options);
        world::WalkItem item;
        while (walker.next(item))
            if (!item.is_error) out.insert(item.entry.path.lexically_relative(tree.path()).generic_string());
        return out;
    };
    world::WalkerOptions plain;
    plain.ignore_files = false;
    // The root is depth 0, so a limit of 1 admits its direct children and a limit of 0 leaves the
    // root alone.
    plain.max_depth = 1;
    EXPECT_EQ(names(plain), (std::set<std::string>{".", "a", "x.txt"}));
    plain.max_depth = 0;
    EXPECT_EQ(names(plain), std::set<std::string>{"."});
    plain.max_depth.reset();
    // Checks the number of entries, not which ones they are.
    plain.max_entries = 2;
    EXPECT_EQ(names(plain).size(), 2u);

    // The switches below add up on one object, so their order matters. First .ignore alone hides
    // x.txt, then require_git off lets .gitignore hide a/ too, then dot_ignore off brings x.txt
    // back, and git_ignore off brings a/ back.
    world::WalkerOptions rules;  // outside a repository .gitignore needs require_git off
    EXPECT_EQ(names(rules), (std::set<std::string>{".", "a", "a/b", "a/b/c.txt"}));
    rules.require_git = false;
    EXPECT_EQ(names(rules), std::set<std::string>{"."});
    rules.dot_ignore = false;
    EXPECT_EQ(names(rules), (std::set<std::string>{".", "x.txt"}));
    rules.git_ignore = false;
    EXPECT_EQ(names(rules), (std::set<std::string>{".", "a", "a/b", "a/b/c.txt", "x.txt"}));
}

}  // namespace
}  // namespace quorvel::capabilities::file_index
