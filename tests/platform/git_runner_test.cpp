// The git runner against a fake git that reports what it was given, and against real git.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/env.hpp"
#include "platform/git_runner.hpp"
#include "support/git_repo.hpp"

namespace quorvel::platform {
namespace {

using testing::ScratchDir;

// The fake is found because PATH in the base environment names only the scratch `bin` folder, so
// each line it prints shows exactly what the runner handed over: the arguments joined by `|`, the
// environment, and whether standard input held a line.
TEST(GitRunner, FakeGitSeesHardenedCommandLineEnvironmentAndNoInput) {
    ScratchDir scratch;
    // Only shell builtins are used here, since PATH offers no other programs. `${GIT_DIR-unset}`
    // without a colon tells an unset variable from an empty one, so `allow=[]` below means set but
    // empty.
    testing::write_script(scratch / "bin/git",
                          "printf '%s|' \"$@\"; echo\n"
                          "echo \"locks=$GIT_OPTIONAL_LOCKS prompt=$GIT_TERMINAL_PROMPT dir=${GIT_DIR-unset} "
                          "cfg=${GIT_CONFIG_PARAMETERS-unset} allow=[${GIT_ALLOW_PROTOCOL-unset}] keep=$KEEP\"\n"
                          "if read line; then echo input; else echo no-input; fi\n"
                          "echo oops >&2; exit 3");
    // Git variables a caller may carry, each with a value that must not get through: the first and
    // last of the six are plain settings of this test, `PATH` to find the fake and
    // `GIT_CONFIG_PARAMETERS` to smuggle in config. `KEEP` shows that unrelated variables do pass.
    const EnvSnapshot base = EnvSnapshot::from_map({{"PATH", (scratch / "bin").string()},
                                                    {"KEEP", "yes"},
                                                    {"GIT_DIR", "/elsewhere"},
                                                    {"GIT_OPTIONAL_LOCKS", "1"},
                                                    {"GIT_ALLOW_PROTOCOL", "ext:ssh"},
                                                    {"GIT_CONFIG_PARAMETERS", "'core.fsmonitor'='/x'"}});

    // The second list holds operands. One of them looks like an option, so it must land after
    // `--end-of-options`, where git no longer parses options.
    auto ran = run_git({scratch.path(), {"log", "-1", "--format=%h"}, {"--output=/tmp/x", "HEAD"}}, base);
    ASSERT_TRUE(ran) << ran.error().to_string();
    EXPECT_EQ(ran->out,
              "-c|core.fsmonitor=false|-c|log.showSignature=false|-c|core.hooksPath=/dev/null|log|-1|--format=%h|--end-of-options|--output=/tmp/x|HEAD|\n"
              "locks=0 prompt=0 dir=unset cfg=unset allow=[] keep=yes\n"
              "no-input\n");
    EXPECT_EQ(ran->err, "oops\n");
    // A non-zero exit still gives a value holding the output and the code; only `succeeded()`
    // turns false.
    EXPECT_EQ(ran->exit.code, 3);
    EXPECT_FALSE(ran->succeeded());

    auto plain = run_git({scratch.path(), {"status"}, {}}, base);
    ASSERT_TRUE(plain);
    // With no operands there is no `--end-of-options` either. Just the first output line is
    // compared, as the rest was checked above.
    EXPECT_EQ(plain->out.substr(0, plain->out.find('\n')), "-c|core.fsmonitor=false|-c|log.showSignature=false|-c|core.hooksPath=/dev/null|status|");
}

TEST(GitRunner, DrainsBothOutputsWhenEachOverfillsItsPipe) {
    ScratchDir scratch;
    // 256 KiB on standard error first: a runner reading only standard output would hang here.
    testing::write_script(scratch / "bin/git", "head -c 262144 /dev/zero | tr '\\0' e >&2; "
                                               "head -c 262144 /dev/zero | tr '\\0' o");
    // The script needs `head` and `tr`, so the system folders follow the fake's own.
    const auto path = (scratch / "bin").string() + ":/usr/bin:/bin";
    auto ran = run_git({scratch.path(), {"status"}, {}}, EnvSnapshot::from_map({{"PATH", path}}));
    ASSERT_TRUE(ran) << ran.error().to_string();
    // Comparing inside `EXPECT_TRUE` keeps a failure from printing 262144 characters; the size is
    // shown instead.
    EXPECT_TRUE(ran->out == std::string(262144, 'o')) << ran->out.size();
    EXPECT_TRUE(ran->err == std::string(262144, 'e')) << ran->err.substr(0, 200);
    EXPECT_TRUE(ran->succeeded());
}

TEST(GitRunner, MissingGitIsAnError) {
    ScratchDir scratch;
    // The PATH folder exists but holds no `git`, so nothing can be started. That is an error
    // result, unlike a git that ran and exited non-zero.
    auto ran = run_git({scratch.path(), {"status"}, {}}, EnvSnapshot::from_map({{"PATH", scratch.path().string()}}));
    EXPECT_FALSE(ran);
}

TEST(GitRunner, StatusRunsTheUsersContentFiltersButNotTheRepositorys) {
    ScratchDir scratch;
    testing::init_git_repo(scratch / "repo");
    // Each driver's clean program leaves a mark named after the driver and passes its input on.
    testing::write_script(scratch / "clean.sh", "touch '" + scratch.path().string() + "/ran-'\"$1\"; cat");
    const std::string clean = (scratch / "clean.sh").string();
    // This driver is defined in the user's own config under the scratch HOME, while `repo.x` below
    // goes into the repository's config. Where a driver is defined decides whether it may run.
    testing::write_text(scratch / "home/.gitconfig", "[filter \"user\"]\n\tclean = " + clean + " user\n");
    // `git add` runs both filters, so their marks are deleted at the end. The old file dates make
    // the index's stat data stale, which forces `status` to read both files again. `required`
    // makes a failing filter fatal to git, so the success check below also covers a required
    // driver that is turned off.
    testing::run_in(scratch / "repo",
                    "git config 'filter.repo.x.clean' '" + clean + " repo' && git config filter.repo.x.required true && "
                    "printf 'README filter=repo.x\\nother filter=user\\n' > .gitattributes && echo o > other && "
                    "HOME='" + (scratch / "home").string() + "' git add . && git commit -qm attrs && "
                    "touch -d 2001-01-01 README other && rm -f ../ran-*");
    const EnvSnapshot base = process_env().with({{"HOME", (scratch / "home").string()}, {"XDG_CONFIG_HOME", std::nullopt}});

    // The dot in `repo.x` belongs to the driver's name: in `filter.repo.x.clean` the name is
    // everything between the first and the last dot.
    EXPECT_EQ(repository_filter_drivers(scratch / "repo", base), std::vector<std::string>{"repo.x"});
    auto ran = run_git({scratch / "repo", {"status", "--short"}, {}}, base);
    ASSERT_TRUE(ran) << ran.error().to_string();
    EXPECT_TRUE(ran->succeeded()) << ran->err;
    EXPECT_FALSE(std::filesystem::exists(scratch / "ran-repo"));
    // The user's mark proves that `status` really did filter content again; without it, the
    // missing `ran-repo` could just mean that no file was read.
    EXPECT_TRUE(std::filesystem::exists(scratch / "ran-user"));
}

TEST(GitRunner, RepositoryFiltersStayOffWhateverComesBeforeStatusOrDiff) {
    ScratchDir scratch;
    testing::init_git_repo(scratch / "repo");
    testing::write_script(scratch / "clean.sh", "touch '" + scratch.path().string() + "/ran-'\"$1\"; cat");
    const std::string clean = (scratch / "clean.sh").string();
    testing::run_in(scratch / "repo",
                    "git config 'filter.repo.clean' '" + clean + " repo' && "
                    "printf 'README filter=repo\\n' > .gitattributes && git add . && git commit -qm attrs && "
                    "rm -f ../ran-*");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> operands;
    };
    // The subcommand stands at index 0, 1 or 2 of the arguments, the last because `-C` takes a
    // value, so looking only at the first argument would miss it.
    const std::vector<Case> cases = {
        {{"--literal-pathspecs", "status", "--porcelain", "-z"}, {}},
        {{"diff", "--numstat", "-z"}, {"HEAD"}},
        {{"--literal-pathspecs", "diff", "--numstat", "-z"}, {"HEAD"}},
        {{"-C", ".", "diff", "--no-color"}, {"HEAD", "--", "README"}},
    };
    for (const Case& c : cases) {
        // Reads `args[1]`, so a new case needs at least two arguments.
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        // Stale stat data makes git read README again, through its filter.
        testing::run_in(scratch / "repo", "echo changed >> README && touch -d 2001-01-01 README");
        auto ran = run_git({scratch / "repo", c.args, c.operands});
        ASSERT_TRUE(ran) << ran.error().to_string();
        EXPECT_TRUE(ran->succeeded()) << ran->err;
        // The mark is not removed between rounds, so once a filter has run, the later cases fail
        // too; the first failure is the one to look at.
        EXPECT_FALSE(std::filesystem::exists(scratch / "ran-repo"));
    }
}

TEST(GitRunner, RealGitTakesOperandsAsRevisionsNeverAsOptions) {
    ScratchDir scratch;
    testing::init_git_repo(scratch / "repo");
    const auto leak = scratch / "leak.txt";
    // As an option, `--output=` would make `git log` write the file. Taken as a revision it names
    // nothing, so git fails and no file appears.
    auto ran = run_git({scratch / "repo", {"log", "-1", "--format=%s"}, {"--output=" + leak.string()}});
    ASSERT_TRUE(ran) << ran.error().to_string();
    EXPECT_FALSE(ran->succeeded());
    EXPECT_FALSE(std::filesystem::exists(leak));

    // The same command with a real revision works, so the failure above came from the operand
    // alone.
    auto head = run_git({scratch / "repo", {"log", "-1", "--format=%s"}, {"HEAD"}});
    ASSERT_TRUE(head);
    EXPECT_EQ(head->out, "first commit\n");
}

TEST(GitRunner, RepositoryHooksNeverRun) {
    ScratchDir scratch;
    testing::init_git_repo(scratch.path());
    const auto mark = scratch / "hook-ran";
    // Moving a ref fires the first hook and writing the index fires the second; `update-ref` and
    // `add` below give each its chance.
    for (const char* hook : {"reference-transaction", "post-index-change"}) {
        testing::write_script(scratch / (std::string(".git/hooks/") + hook), "touch '" + mark.string() + "'");
    }
    // The hooks are live for plain git ...
    testing::run_in(scratch.path(), "git update-ref refs/probe HEAD");
    ASSERT_TRUE(std::filesystem::exists(mark));
    std::filesystem::remove(mark);
    // ... but not for ours.
    auto ref = run_git({scratch.path(), {"update-ref"}, {"refs/ours", "HEAD"}});
    ASSERT_TRUE(ref && ref->succeeded()) << (ref ? ref->err : ref.error().to_string());
    // Gives `add` a change to record, so that it writes the index.
    testing::write_text(scratch / "README", "changed\n");
    auto added = run_git({scratch.path(), {"add", "-A"}, {}});
    ASSERT_TRUE(added && added->succeeded());
    EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST(GitRunner, FedInputReachesGitAndAnEarlyExitShowsAsAWriteError) {
    ScratchDir scratch;
    // The runner puts three `-c key=value` pairs, six arguments, before the command's own, so `$7`
    // is the first entry of `args`. Another built-in `-c` pair would shift it.
    testing::write_script(scratch / "bin/git",
                          "echo \"index=${GIT_INDEX_FILE-unset} dir=${GIT_DIR-unset}\"\n"
                          "if [ \"$7\" = quit ]; then head -c 1 >/dev/null; exit 5; fi\n"
                          "wc -c");
    const EnvSnapshot base =
        EnvSnapshot::from_map({{"PATH", (scratch / "bin").string() + ":/usr/bin:/bin"}, {"GIT_DIR", "/elsewhere"}});
    // Variables set on the command itself reach git, even though the inherited `GIT_DIR` is
    // dropped.
    GitCommand command{scratch.path(), {"hash-object"}, {}, {{"GIT_INDEX_FILE", "/tmp/private.index"}}};

    auto fed = run_git_with_input(command, {std::string(100000, 'x'), "test-input"}, base);
    ASSERT_TRUE(fed) << fed.error().to_string();
    EXPECT_EQ(fed->output.out, "index=/tmp/private.index dir=unset\n100000\n");
    EXPECT_FALSE(fed->write_error);
    EXPECT_FALSE(fed->writer_failed);

    // Git stops reading after one byte: the rest cannot be written, and the program goes on.
    command.args = {"quit"};
    // `4 << 20` is 4194304 bytes, far more than a pipe holds, so input is still unwritten when the
    // script exits.
    auto stopped = run_git_with_input(command, {std::string(4 << 20, 'x'), "test-input"}, base);
    ASSERT_TRUE(stopped) << stopped.error().to_string();
    EXPECT_EQ(stopped->output.exit.code, 5);
    EXPECT_TRUE(stopped->write_error);
}

}  // namespace
}  // namespace quorvel::platform
