// The session context block against real git repositories, and the reuse of an earlier block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "capabilities/session/context_block.hpp"
#include "platform/git_runner.hpp"
#include "platform/process_tree.hpp"
#include "support/git_repo.hpp"

namespace quorvel::capabilities::session::context {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::ScratchDir;
using quorvel::testing::run_in;
using quorvel::testing::write_text;

constexpr const char* kGitHeading = "=== GIT STATUS (snapshot at session start, not live) ===";
constexpr const char* kGitEnd = "(This is a session-start snapshot — run `git status` for live state.)";

std::string render_block(SessionContext& context, std::optional<std::string> earlier = std::nullopt) {
    async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
    return runtime.block_on(render_session_context(context, std::move(earlier)));
}

std::string short_head(const fs::path& repo) {
    auto ran = platform::run_git({repo, {"log", "-1", "--format=%h"}, {}});
    return ran ? std::string(ran->out.substr(0, ran->out.find('\n'))) : std::string();
}

// A git first on PATH that fails and leaves a mark that it ran.
EnvSnapshot env_with_failing_git(const ScratchDir& scratch) {
    quorvel::testing::write_script(scratch / "bin/git", "touch '" + (scratch / "git-ran").string() + "'; exit 1");
    return process_env().with({{"PATH", (scratch / "bin").string() + ":/usr/bin:/bin"}});
}

TEST(SessionContextBlock, WholeBlockInACleanRepository) {
    ScratchDir scratch;
    quorvel::testing::init_git_repo(scratch / "repo");
    write_text(scratch / "home/QUORVEL.md", "hello\n");
    SessionContext context = with_cached_instructions(SessionContext(scratch / "repo", scratch / "home"));
    EXPECT_EQ(render_block(context),
              "=== SESSION CONTEXT ===\n\nWorking directory: " + (scratch / "repo").string() +
                  "\nPlatform: linux\nShell: bash\n\n" + std::string(kInstructionsPreamble) +
                  "\n\n=== GLOBAL INSTRUCTIONS (" + (scratch / "home/QUORVEL.md").string() + ") ===\nhello\n\n" +
                  kGitHeading + "\nBranch: main\nHEAD: " + short_head(scratch / "repo") + " first commit\n" +
                  "(working tree clean)\n" + kGitEnd);
}

TEST(SessionContextBlock, GitSectionsOfRealRepositories) {
    struct Row {
        const char* name;
        const char* script;  // run in a repository on main with one commit
        std::string branch_line;
        std::vector<std::string> status_lines;
    };
    std::vector<std::string> many;
    for (int i = 1; i <= 20; ++i) many.push_back((i < 10 ? "?? f0" : "?? f") + std::to_string(i));
    many.push_back("... and 5 more line(s)");
    const Row rows[] = {
        {"25 changed files", "for i in $(seq -w 1 25); do touch f$i; done", "Branch: main", many},
        {"detached HEAD", "git checkout -q --detach", "Branch: (detached HEAD)", {"(working tree clean)"}},
        {"changes keep their leading columns", "echo more >> README && echo new > extra", "Branch: main",
         {" M README", "?? extra"}},
        {"another branch", "git checkout -q -b topic/one", "Branch: topic/one", {"(working tree clean)"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir scratch;
        quorvel::testing::init_git_repo(scratch / "repo");
        run_in(scratch / "repo", row.script);
        SessionContext context(scratch / "repo", scratch / "home");
        const std::string block = render_block(context);
        const auto at = block.find(kGitHeading);
        ASSERT_NE(at, std::string::npos) << block;
        std::string expected = std::string(kGitHeading) + "\n" + row.branch_line + "\nHEAD: " +
                               short_head(scratch / "repo") + " first commit\n";
        for (const auto& line : row.status_lines) expected += line + "\n";
        EXPECT_EQ(block.substr(at), expected + kGitEnd);
        EXPECT_EQ(block.substr(0, at), render_environment(context) + "\n\n");
    }
}

TEST(SessionContextBlock, OutsideAnyRepositoryTheBlockEndsAfterTheEnvironment) {
    ScratchDir scratch;
    fs::create_directories(scratch / "plain");
    write_text(scratch / "plain/AGENTS.md", "rules");
    SessionContext context(scratch / "plain", scratch / "home");
    const std::string block = render_block(context);
    EXPECT_EQ(block, render_environment(context));
    EXPECT_TRUE(block.ends_with("=== PROJECT INSTRUCTIONS (" + (scratch / "plain/AGENTS.md").string() + ") ===\nrules"));
    EXPECT_FALSE(git_worktree_root(context));
}

TEST(SessionContextBlock, EarlierGitSectionIsReusedWithoutRunningGit) {
    ScratchDir scratch;
    quorvel::testing::init_git_repo(scratch / "repo");
    SessionContext first(scratch / "repo", scratch / "home");
    const std::string earlier = render_block(first);
    const std::string section = earlier.substr(earlier.find(kGitHeading));
    run_in(scratch / "repo", "echo changed >> README && git checkout -q -b moved");

    const EnvSnapshot failing = env_with_failing_git(scratch);
    SessionContext later(scratch / "repo", scratch / "home", failing);
    EXPECT_EQ(render_block(later, "prompt text before\n" + earlier + "\n\nand more after"),
              render_environment(later) + "\n\n" + section);
    // An earlier block without a git section gives the environment alone, also without git.
    EXPECT_EQ(render_block(later, render_environment(later)), render_environment(later));
    EXPECT_FALSE(fs::exists(scratch / "git-ran"));

    // Without the heading the block is rendered afresh: here the failing git runs and no section comes.
    EXPECT_EQ(render_block(later, "no block here"), render_environment(later));
    EXPECT_TRUE(fs::exists(scratch / "git-ran"));
}

// Runs a script as a process tree: what it leaves behind (a transport's shell whose git died) is
// then reaped as the runner's own leftovers are, and no stray process outlives the tests.
void run_as_tree(const fs::path& dir, const std::string& script) {
    auto tree = platform::ProcessTree::spawn({"/bin/sh", {"-c", script + " </dev/null >/dev/null 2>&1"}, process_env(), dir});
    ASSERT_TRUE(tree) << tree.error().to_string();
    ASSERT_TRUE(tree->wait());
}

TEST(SessionContextBlock, ProgramsTheRepositoryConfiguresNeverRun) {
    struct Row {
        const char* name;
        // Run in a repository with one commit; MARK is a script that leaves a mark and copies its input.
        std::string setup;
        // What plain git runs to start the program: it shows the fixture is live.
        const char* control;
    };
    // A commit carrying a signature block, made HEAD: `git log` hands it to gpg.program.
    const std::string signed_head =
        "obj=$(printf 'tree %s\\nauthor a <a@b> 1 +0000\\ncommitter a <a@b> 1 +0000\\ngpgsig -----BEGIN PGP "
        "SIGNATURE-----\\n \\n xx\\n -----END PGP SIGNATURE-----\\n\\nsigned\\n' $(git write-tree) | "
        "git hash-object -t commit -w --stdin) && git update-ref refs/heads/main $obj";
    const Row rows[] = {
        {"fsmonitor hook", "git config core.fsmonitor \"$MARK\"", "git status --short"},
        {"gpg program of a signature shown by log",
         signed_head + " && git config log.showSignature true && git config gpg.program \"$MARK\"",
         "git log -1 --format='%h %s'"},
        // Its clean program runs on tracked files whose stat data changed.
        {"clean filter", "git config filter.evil.clean \"$MARK\" && echo '* filter=evil' > .gitattributes && "
                         "git add .gitattributes && git commit -qm attrs && touch -d 2001-01-01 README",
         "git status --short"},
        {"clean filter of an included file",
         "printf '[filter \"a.b=c\"]\\n\\tclean = %s\\n' \"$MARK\" > .git/included && "
         "git config include.path included && echo '* filter=a.b=c' > .gitattributes && "
         "git add .gitattributes && git commit -qm attrs && touch -d 2001-01-01 README",
         "git status --short"},
        // HEAD's commit missing from a partial clone: reading it fetches from the promisor remote.
        {"transport of a partial clone's promisor remote",
         "c=$(git rev-parse HEAD) && rm .git/objects/$(echo $c | cut -c1-2)/$(echo $c | cut -c3-) && "
         "git config core.repositoryformatversion 1 && git config extensions.partialClone origin && "
         "git config remote.origin.promisor true && git config protocol.ext.allow always && "
         "git config remote.origin.url \"ext::sh -c $MARK% </dev/null\"",
         "git log -1 --format=%h || true"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir scratch;
        quorvel::testing::init_git_repo(scratch / "repo");
        const fs::path mark = scratch / "program-ran";
        quorvel::testing::write_script(scratch / "program.sh", "touch '" + mark.string() + "'; cat");
        run_in(scratch / "repo", "MARK='" + (scratch / "program.sh").string() + "' && " + row.setup);
        run_as_tree(scratch / "repo", row.control);
        ASSERT_TRUE(fs::exists(mark));
        fs::remove(mark);
        run_in(scratch / "repo", "touch -d 2002-01-01 README");

        SessionContext context(scratch / "repo", scratch / "home");
        EXPECT_NE(render_block(context).find(kGitHeading), std::string::npos);
        EXPECT_FALSE(fs::exists(mark));
        platform::reap_orphaned_tree_processes();
    }
}

TEST(SessionContextBlock, EarlierSectionTakenOverAsText) {
    const std::string section = std::string(kGitHeading) + "\nBranch: x\nHEAD: \n(working tree clean)\n" + kGitEnd;
    struct Row {
        std::string earlier;
        std::optional<std::string> section;
    };
    const Row rows[] = {
        {"no heading at all", std::nullopt},
        {"=== SESSION CONTEXT ===\n\nWorking directory: /w", ""},
        {"=== SESSION CONTEXT ===\n\nWorking directory: /w\n\n" + section + "\n\ntrailing", section},
        {"=== SESSION CONTEXT ===\n\nWorking directory: /w\n\n=== GIT STATUS cut short\nBranch: y",
         "=== GIT STATUS cut short\nBranch: y"},
        // An instruction file quoting a git section before the block's own.
        {"=== SESSION CONTEXT ===\n\nWorking directory: /w\n\n=== PROJECT INSTRUCTIONS (/w/AGENTS.md) ===\nlike:\n\n" +
             std::string(kGitHeading) + "\nBranch: quoted\n...\n" + kGitEnd + "\n\nmore rules\n\n" + section,
         section},
        // A git heading before the block heading is not the block's.
        {"\n\n=== GIT STATUS stray\n=== SESSION CONTEXT ===\n\nWorking directory: /w", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(earlier_git_section(row.earlier), row.section) << row.earlier;
}

TEST(SessionContextBlock, GitSectionFallbacksAndLines) {
    struct Row {
        std::optional<std::string> branch, head, status;
        std::string expected_middle;  // between the heading line and the closing line
    };
    const Row rows[] = {
        {std::nullopt, std::nullopt, std::nullopt, "Branch: (detached HEAD)\nHEAD: \n(working tree clean)"},
        {" \n", "abc1234 subject\n", " \r\n\n", "Branch: (detached HEAD)\nHEAD: abc1234 subject\n(working tree clean)"},
        {"main\n", "", " M a\r\n?? b\n", "Branch: main\nHEAD: \n M a\n?? b"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(git_section(row.branch, row.head, row.status),
                  std::string(kGitHeading) + "\n" + row.expected_middle + "\n" + kGitEnd);
    }
}

}  // namespace
}  // namespace quorvel::capabilities::session::context
