// `/worktree` on real repositories: creating and entering, the exclude file, listing, returning,
// cleaning up, and the names, links and leftovers it refuses.
#include "coding/host_rows/worktree_command.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "coding/host_rows/worktree_git.hpp"
#include "harness/fixture.hpp"
#include "i18n/language.hpp"
#include "support/fake_command_host.hpp"
#include "support/git_repo.hpp"

namespace quorvel::coding::host_rows::worktree_command_test {
namespace {

namespace fs = std::filesystem;
using quorvel::harness::testing::run_async;
using quorvel::testing::FakeCommandHost;

// A file that cannot be opened gives an empty string rather than an error, so the result cannot
// tell a missing file from an empty one.
std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class WorktreeCommandTest : public ::testing::Test {
protected:
    // The interface language is shared by the process, so it is set here and put back in TearDown,
    // which googletest runs even when a test stops at a failed ASSERT.
    void SetUp() override {
        i18n::set_ui_language(i18n::UiLanguage::English);
        quorvel::testing::init_git_repo(repo);
    }
    void TearDown() override { i18n::set_ui_language(i18n::UiLanguage::English); }

    // The starting directory is fixed when the command is built. The host records the switches it
    // is asked for, but later calls do not follow them, so a test that means to act from inside a
    // worktree has to pass that path.
    std::string run(const std::string& argument, const fs::path& from) {
        harness::CommandHandle command = worktree_command(from, host);
        harness::CommandResult result = run_async(command->run(nullptr, argument));
        return result ? "reply: " + *result : "error: " + result.error().to_string();
    }
    std::string run(const std::string& argument) { return run(argument, repo); }
    // The main checkout is listed too, so a size of 1 means no worktree was added.
    std::vector<worktree::WorktreeEntry> worktrees() {
        auto listed = worktree::worktree_list(repo);
        EXPECT_TRUE(listed) << listed.error().to_string();
        return listed ? *listed : std::vector<worktree::WorktreeEntry>{};
    }
    std::string exclude() { return slurp(repo / ".git/info/exclude"); }
    void sh(const std::string& script, const fs::path& dir) { quorvel::testing::run_in(dir, script); }
    void sh(const std::string& script) { sh(script, repo); }

    quorvel::testing::ScratchDir scratch;
    fs::path repo = scratch / "repo";
    std::shared_ptr<FakeCommandHost> host = std::make_shared<FakeCommandHost>();
};

TEST_F(WorktreeCommandTest, MissingNamesAndBadNamesAreRefusedBeforeGitChangesAnything) {
    const std::string bad = "` 不能当 worktree 的名字:要一个不带路径分隔符的名字";
    // Blank input gets the usage text, a subcommand without a name asks for one, and a first word
    // that is no subcommand is itself a name. A leading dash is refused with or without `create`,
    // so a name like --detach cannot reach git as an option.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "error: Usage: `/worktree [create] <name> [base]` creates and enters a checkout; `/worktree list` lists "
             "them; `/worktree done` only returns to the main checkout, without committing or merging; "
             "`/worktree cleanup <name> [--force]` removes one. Confirm work is merged first; --force discards "
             "uncommitted content."},
        {" \t ", "error: Usage: `/worktree [create] <name> [base]` creates and enters a checkout; `/worktree list` "
                 "lists them; `/worktree done` only returns to the main checkout, without committing or merging; "
                 "`/worktree cleanup <name> [--force]` removes one. Confirm work is merged first; --force discards "
                 "uncommitted content."},
        {"create", "error: 要一个名字:`/worktree create 试一下`"},
        {"cleanup  ", "error: 要一个名字:`/worktree cleanup 试一下`"},
        {"feature/x", "error: `feature/x" + bad},
        {"create feature/x", "error: `feature/x" + bad},
        {"a\\b", "error: `a\\b" + bad},
        {".hidden", "error: `.hidden" + bad},
        {"-x", "error: `-x" + bad},
        {"create --detach", "error: `--detach" + bad},
        {"cleanup nothing-here", "error: git 没有 `nothing-here` 这个 worktree;`/worktree list` 看有哪些"},
    };
    for (const auto& [argument, expected] : cases) EXPECT_EQ(run(argument), expected) << argument;
    EXPECT_EQ(worktrees().size(), 1u);
    EXPECT_FALSE(fs::exists(repo / ".worktrees"));
    EXPECT_TRUE(host->switched.empty());

    i18n::set_ui_language(i18n::UiLanguage::Chinese);
    EXPECT_EQ(run(""), "error: 用法：`/worktree [create] <名字> [基准]` 创建并进入；`/worktree list` 查看；`/worktree "
                       "done` 仅切回主检出，不提交或合并；`/worktree cleanup <名字> [--force]` "
                       "清理前请确认成果已合并，--force 会丢弃未提交内容。");
}

TEST_F(WorktreeCommandTest, CreatingAddsTheBranchEntersItAndExcludesTheAreaOnce) {
    const fs::path feat = repo / ".worktrees/feat";
    EXPECT_EQ(run("feat"), "reply: 在 worktree `feat` 里干活:" + feat.string());
    EXPECT_EQ(worktrees(), (std::vector<worktree::WorktreeEntry>{{repo.string(), "main"}, {feat.string(), "feat"}}));
    EXPECT_EQ(host->switched, std::vector<fs::path>{feat});
    EXPECT_TRUE(exclude().ends_with("\n.worktrees/\n")) << exclude();

    // "list" is a word of its own; only `create list` makes a worktree of that name.
    EXPECT_EQ(run("create list"), "reply: 在 worktree `list` 里干活:" + (repo / ".worktrees/list").string());
    // Two worktrees have been made by now, yet the line added for the first must still be the only
    // one.
    EXPECT_EQ(count_of(exclude(), ".worktrees/"), 1u) << exclude();
    EXPECT_EQ(run("status"), "reply: 在 worktree `status` 里干活:" + (repo / ".worktrees/status").string());

    // The branch already has its worktree: entered again, nothing added, the base word unused.
    host->switched.clear();
    EXPECT_EQ(run("create feat no-such-base"), "reply: 在 worktree `feat` 里干活:" + feat.string());
    EXPECT_EQ(host->switched, std::vector<fs::path>{feat});
    // The main checkout, feat, list and status; entering feat again added none.
    EXPECT_EQ(worktrees().size(), 4u);

    // From inside a worktree the area is still the repository's own.
    EXPECT_EQ(run("inner", feat), "reply: 在 worktree `inner` 里干活:" + (feat / ".worktrees/inner").string());
}

TEST_F(WorktreeCommandTest, AGitignoreThatCoversTheAreaLeavesTheExcludeFileAlone) {
    quorvel::testing::write_text(repo / ".gitignore", "/.worktrees/\n");
    sh("git add .gitignore && git commit -q -m ignore");
    // Read after the ignore rule is committed, so the comparison covers just what the command
    // does. The rule already hides the area, so a line in the exclude file would be needless.
    const std::string before = exclude();
    EXPECT_TRUE(run("feat").starts_with("reply: "));
    EXPECT_EQ(exclude(), before);
}

TEST_F(WorktreeCommandTest, ABranchAndABaseDecideWhatIsCheckedOut) {
    // topic stays on the first commit while main moves to a second one. Starting from HEAD by
    // mistake would therefore give a different hash, both for topic and for a branch based on
    // HEAD~1.
    sh("git branch topic && echo two > README && git commit -q -am second");
    // rev-parse prints the hash and a line break; the first 40 characters are the full SHA-1 hash.
    // On failure the error text is returned instead, so that it shows up in the failed comparison.
    const auto head_of = [&](const std::string& rev, const fs::path& dir) {
        auto out = worktree::git_run(dir, {"rev-parse", rev});
        return out ? std::string(out->substr(0, 40)) : out.error().to_string();
    };
    // An existing branch is checked out as it is; a base word is ignored (an unknown one would
    // make git refuse).
    EXPECT_TRUE(run("topic does-not-exist").starts_with("reply: "));
    EXPECT_EQ(head_of("HEAD", repo / ".worktrees/topic"), head_of("topic", repo));
    // A new branch starts at the base word.
    EXPECT_TRUE(run("create fresh HEAD~1").starts_with("reply: "));
    EXPECT_EQ(head_of("HEAD", repo / ".worktrees/fresh"), head_of("HEAD~1", repo));
    // A base git cannot resolve is git's refusal.
    const std::string refused = run("other no-such-base");
    EXPECT_TRUE(refused.starts_with("error: git 拒绝了:")) << refused;
    EXPECT_NE(refused.find("fatal: not a valid object name: 'no-such-base'"), std::string::npos) << refused;
    // Main, topic and fresh: the refused base left no half-made worktree behind.
    EXPECT_EQ(worktrees().size(), 3u);
}

TEST_F(WorktreeCommandTest, ListMarksTheCurrentCheckoutAndPadsBranchNames) {
    // Made with git itself, so the list has to come from git and not from a record the command
    // keeps. The detached one has no branch name to show, and the long name does not fit the
    // padded column, so its path follows after one space.
    sh("git worktree add -q --detach .worktrees/det && git worktree add -q -b a-branch-name-of-26-chars .worktrees/long");
    const fs::path det = repo / ".worktrees/det";
    const fs::path long_one = repo / ".worktrees/long";
    EXPECT_EQ(run("list"), "reply: worktree:\n"
                           "  ● main             " + repo.string() + " ← 当前\n"
                           "  ○ (detached)       " + det.string() + "\n"
                           "  ○ a-branch-name-of-26-chars " + long_one.string() + "\n");
    // The mark follows the directory the command was started from, and words after `list` are
    // ignored.
    EXPECT_EQ(run("list ignored words", det), "reply: worktree:\n"
                                              "  ○ main             " + repo.string() + "\n"
                                              "  ● (detached)       " + det.string() + " ← 当前\n"
                                              "  ○ a-branch-name-of-26-chars " + long_one.string() + "\n");
    const std::string outside = run("list", scratch.path());
    EXPECT_TRUE(outside.starts_with("error: fatal: not a git repository")) << outside;
}

TEST_F(WorktreeCommandTest, DoneOnlyReturnsToTheMainCheckout) {
    ASSERT_TRUE(run("feat").starts_with("reply: "));
    // Creating has already recorded a switch to feat; clearing it leaves the list below with what
    // `done` does.
    host->switched.clear();
    EXPECT_EQ(run("done", repo / ".worktrees/feat"),
              "reply: Returned to the main checkout: " + repo.string() +
                  ". This only changes directories; it does not commit or merge. Changes and commits remain in the "
                  "original worktree. Confirm your work is committed and merged before cleanup.");
    EXPECT_EQ(host->switched, std::vector<fs::path>{repo});
    EXPECT_EQ(worktrees().size(), 2u);

    host->switch_error = "runtime unavailable";
    EXPECT_EQ(run("done"), "error: runtime unavailable");
}

TEST_F(WorktreeCommandTest, CleanupRefusesUncommittedWorkUnlessForced) {
    ASSERT_TRUE(run("feat").starts_with("reply: "));
    const fs::path feat = repo / ".worktrees/feat";
    quorvel::testing::write_text(feat / "README", "changed\n");
    const std::string refused =
        "error: `feat` has uncommitted changes; cleanup refused. Preserve your work and confirm it is merged first. "
        "`/worktree cleanup feat --force` discards uncommitted content.";
    EXPECT_EQ(run("cleanup feat"), refused);
    EXPECT_EQ(run("cleanup feat -F"), refused);  // only --force and -f are the flag
    EXPECT_EQ(run("cleanup feat extra --force"), refused);  // only the third word is looked at
    EXPECT_TRUE(fs::exists(feat / "README"));

    i18n::set_ui_language(i18n::UiLanguage::Chinese);
    EXPECT_EQ(run("cleanup feat"), "error: `feat` 里仍有未提交改动，清理已拒绝。请先处理并确认成果已合并；`/worktree "
                                   "cleanup feat --force` 会丢弃未提交内容。");

    host->switched.clear();
    EXPECT_EQ(run("cleanup feat --force"), "reply: 清掉 worktree `feat`");
    EXPECT_FALSE(fs::exists(feat));
    EXPECT_EQ(worktrees().size(), 1u);
    // The command ran from the main checkout, so removing feat needs no switch.
    EXPECT_TRUE(host->switched.empty());

    // A clean one goes without the flag; -f is the short flag.
    ASSERT_TRUE(run("clean").starts_with("reply: "));
    EXPECT_EQ(run("cleanup clean"), "reply: 清掉 worktree `clean`");
    ASSERT_TRUE(run("other").starts_with("reply: "));
    quorvel::testing::write_text(repo / ".worktrees/other/new-file", "x");
    EXPECT_EQ(run("cleanup other -f"), "reply: 清掉 worktree `other`");
}

TEST_F(WorktreeCommandTest, CleaningTheCurrentWorktreeReturnsToTheMainCheckoutFirst) {
    ASSERT_TRUE(run("feat").starts_with("reply: "));
    const fs::path feat = repo / ".worktrees/feat";
    host->switched.clear();
    // The command starts inside the worktree it is to remove, so it has to move the host to the
    // main checkout; otherwise the session would be left in a directory that no longer exists.
    EXPECT_EQ(run("cleanup feat", feat), "reply: 清掉 worktree `feat`,回到 " + repo.string() + " 干活");
    EXPECT_EQ(host->switched, std::vector<fs::path>{repo});
    EXPECT_FALSE(fs::exists(feat));

    // The switch failing stops the cleanup before anything is removed.
    ASSERT_TRUE(run("again").starts_with("reply: "));
    // Set after the worktree is made, because creating one also asks the host to switch.
    host->switch_error = "switch refused";
    EXPECT_EQ(run("cleanup again", repo / ".worktrees/again"), "error: switch refused");
    EXPECT_TRUE(fs::exists(repo / ".worktrees/again"));
}

TEST_F(WorktreeCommandTest, LeftoversAreClearedButLinksAndLiveWorktreesAreNot) {
    const fs::path area = repo / ".worktrees";
    // A plain leftover directory is cleared and the worktree made in its place.
    quorvel::testing::write_text(area / "stale/junk", "old");
    EXPECT_EQ(run("stale"), "reply: 在 worktree `stale` 里干活:" + (area / "stale").string());
    EXPECT_FALSE(fs::exists(area / "stale/junk"));

    // A detached worktree at the target keeps its uncommitted work.
    sh("git worktree add -q --detach .worktrees/keep && echo mine > .worktrees/keep/work");
    // The existing worktree is detached, so no branch named keep leads to it and the target is
    // just an occupied folder. Git's list has to be consulted before clearing, or the file in it
    // would be lost.
    EXPECT_EQ(run("keep"), "error: " + (area / "keep").string() +
                               " 是上次剩下的目录,但清不掉:`git worktree list` 里还有这个 worktree");
    EXPECT_EQ(slurp(area / "keep/work"), "mine\n");
    // So does one made by hand deeper inside the leftover directory.
    sh("git worktree add -q --detach .worktrees/outer/inner && echo mine > .worktrees/outer/inner/work");
    // outer itself is not in git's list, but outer/inner is, so a check for the exact path would
    // miss it; a worktree registered below the target has to block the clearing too.
    EXPECT_EQ(run("outer"), "error: " + (area / "outer").string() +
                                " 是上次剩下的目录,但清不掉:`git worktree list` 里还有这个 worktree");
    EXPECT_EQ(slurp(area / "outer/inner/work"), "mine\n");

    // A link at the target is neither followed nor removed.
    const fs::path elsewhere = scratch / "elsewhere";
    quorvel::testing::write_text(elsewhere / "precious", "data");
    fs::create_directory_symlink(elsewhere, area / "linked");
    EXPECT_EQ(run("linked"), "error: " + (area / "linked").string() + " 是上次剩下的目录,但清不掉:它是符号链接");
    EXPECT_EQ(slurp(elsewhere / "precious"), "data");
    // Main, stale, keep and outer/inner; the refused names added none.
    EXPECT_EQ(worktrees().size(), 4u);
}

TEST_F(WorktreeCommandTest, ALinkedAreaIsRefused) {
    const fs::path elsewhere = scratch / "elsewhere";
    // Seen through the link, .worktrees/feat is a real folder, so looking at the target alone
    // would show a plain leftover to clear. The area above it has to be checked for links as well,
    // or precious would be deleted outside the repository.
    quorvel::testing::write_text(elsewhere / "feat/precious", "data");
    fs::create_directory_symlink(elsewhere, repo / ".worktrees");
    EXPECT_EQ(run("feat"), "error: " + (repo / ".worktrees/feat").string() + " 是上次剩下的目录,但清不掉:" +
                               (repo / ".worktrees").string() + " 是符号链接");
    EXPECT_EQ(slurp(elsewhere / "feat/precious"), "data");
    EXPECT_EQ(worktrees().size(), 1u);
    EXPECT_TRUE(host->switched.empty());
}

TEST_F(WorktreeCommandTest, TheRepositorysOwnProgramsNeverRunOnCreateOrCleanup) {
    // Each program the repository's configuration names leaves a mark and passes its input on.
    const fs::path marks = scratch / "marks";
    // The folder must exist beforehand, or the script's touch would fail and a program that ran
    // would leave no mark.
    fs::create_directories(marks);
    // $1 names the mark, and cat hands the input back unchanged, so a filter that did run would
    // not break the checkout; the marks are what show it.
    quorvel::testing::write_script(scratch / "mark.sh", "touch '" + marks.string() + "/'\"$1\"; cat");
    const std::string mark = (scratch / "mark.sh").string();
    // The attributes are committed before the filters are configured, so this setup leaves no mark
    // by itself. From then on a plain checkout would run smudge and the hook, and a status query
    // could run clean and fsmonitor.
    sh("printf '* filter=repo\\n' > .gitattributes && git add . && git commit -qm attrs && "
       "git config filter.repo.smudge '" + mark + " smudge' && git config filter.repo.clean '" + mark + " clean' && "
       "git config core.fsmonitor '" + mark + " fsmonitor' && "
       "printf '#!/bin/sh\\ntouch " + marks.string() + "/hook\\n' > .git/hooks/post-checkout && "
       "chmod +x .git/hooks/post-checkout");
    ASSERT_EQ(run("feat"), "reply: 在 worktree `feat` 里干活:" + (repo / ".worktrees/feat").string());
    EXPECT_EQ(slurp(repo / ".worktrees/feat/README"), slurp(repo / "README"));
    // Stale stat data makes git read the file again when it asks whether the checkout is clean.
    sh("touch -d 2001-01-01 .worktrees/feat/README");
    // Succeeds without --force, so the checkout was judged clean even with the changed file time.
    EXPECT_EQ(run("cleanup feat"), "reply: 清掉 worktree `feat`");
    // The streamed part is evaluated on failure, when the folder holds at least one entry, and
    // names a program that ran.
    EXPECT_TRUE(fs::is_empty(marks)) << fs::directory_iterator(marks)->path();
}

TEST(WorktreeListParse, ReadsPorcelainEntries) {
    // Each line starting with worktree opens an entry, with or without a blank line before it, as
    // the third and fourth show. Detached and bare entries both end up without a branch, the space
    // after refs/heads/x is trimmed, and the HEAD and locked lines leave nothing in the result.
    const std::string porcelain =
        "worktree /r\nHEAD abc\nbranch refs/heads/main\n\n"
        "worktree /r/.worktrees/d\nHEAD abc\ndetached\n\n"
        "worktree /r/.bare\nbare\n"
        "worktree /r/.worktrees/x\nbranch refs/heads/x \nlocked reason\n";
    EXPECT_EQ(worktree::parse_worktree_list(porcelain),
              (std::vector<worktree::WorktreeEntry>{
                  {"/r", "main"}, {"/r/.worktrees/d", std::nullopt}, {"/r/.bare", std::nullopt}, {"/r/.worktrees/x", "x"}}));
    EXPECT_TRUE(worktree::parse_worktree_list("").empty());
}

}  // namespace
}  // namespace quorvel::coding::host_rows::worktree_command_test
