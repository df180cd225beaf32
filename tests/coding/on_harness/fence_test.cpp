// The execution world's fence and the verification switch of resolved coding trees, for every
// kind of checkout git makes, attended and unattended.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "assembly_fixture.hpp"
#include "coding/on_harness/fs_fence.hpp"

namespace quorvel::coding::on_harness::test {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::init_git_repo;
using quorvel::testing::run_in;
using quorvel::testing::ScratchDir;
using quorvel::testing::write_text;

// Builds real git checkouts, resolves a coding tree in each, and reads the `fs` and
// `verify-cadence` settings back from the result. make_checkout supplies the working directory,
// FenceTable passes it through resolve_tree, and the LinkedWorktree tests call is_linked_worktree
// and fs_fence directly. In the table, a linked worktree or an unattended run roots the fence in
// the working directory, a linked worktree alone sets `writes_only`, and an unattended run alone
// forces verification. Submodules behave as plain checkouts do.
enum class Checkout { plain, linked_worktree, submodule };

// The working directory of a checkout of that kind, built with git inside `scratch`.
fs::path make_checkout(const ScratchDir& scratch, Checkout kind) {
    const fs::path repo = scratch / "repo";
    init_git_repo(repo);
    switch (kind) {
        case Checkout::plain:
            return repo;
        case Checkout::linked_worktree:
            // The command runs inside `repo`, so `../linked` lands beside it, at the path returned
            // next. The branch `side` is new because git refuses to check out one branch in two
            // worktrees.
            run_in(repo, "git worktree add -q ../linked -b side");
            return scratch / "linked";
        case Checkout::submodule: {
            // Named `worktrees`, so its gitdir (`../.git/modules/worktrees`) has that segment.
            init_git_repo(scratch / "sub");
            // Git can refuse to clone a submodule over the file transport, so the `-c` setting
            // allows it for this one command; the last argument is the path the submodule gets
            // inside `repo`.
            run_in(repo, "git -c protocol.file.allow=always submodule add -q ../sub worktrees");
            return repo / "worktrees";
        }
    }
    return repo;
}

std::vector<std::string> strings_of(const toml::Value* array) {
    std::vector<std::string> out;
    // A null pointer, meaning the key is absent, gives an empty list, so callers can't tell a
    // missing array from an empty one.
    if (array)
        for (const auto& item : array->items) out.push_back(item.text);
    return out;
}

struct FenceCase {
    const char* name;
    Checkout checkout;
    bool attended;
    // When false, the test expects the `root` key to be absent, not present with an empty value.
    bool rooted;
    // Also settles the expected `also_writable`: exactly the system temp directory when true,
    // nothing when false.
    bool writes_only;
    bool force_verify;
};

class FenceTable : public ::testing::TestWithParam<FenceCase> {};

TEST_P(FenceTable, ResolvedFsAndVerifyCadence) {
    const FenceCase& c = GetParam();
    ScratchDir scratch;
    TreeInputs in;
    in.working_dir = make_checkout(scratch, c.checkout);
    // A fatal assertion inside a helper returns only from that helper, so this check is what stops
    // the test if building the checkout failed.
    ASSERT_FALSE(HasFatalFailure());
    in.home = scratch / "home";
    in.attended = c.attended;

    auto app = resolve_tree(in);
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_EQ(config_string(*app, "fs", "root"),
              c.rooted ? std::optional<std::string>(in.working_dir.string()) : std::nullopt);
    EXPECT_EQ(config_bool(*app, "fs", "writes_only"), c.writes_only);
    const std::vector<std::string> writable = strings_of(config_value(*app, "fs", "also_writable"));
    if (c.writes_only) {
        EXPECT_EQ(writable, std::vector<std::string>{fs::temp_directory_path().string()});
    } else {
        EXPECT_TRUE(writable.empty());
    }
    EXPECT_EQ(config_bool(*app, "verify-cadence", "force"), c.force_verify);
    EXPECT_EQ(config_string(*app, "verify-cadence", "working_dir"), in.working_dir.string());
}

// The generator reuses each case's `name` as the test name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Checkouts, FenceTable,
    ::testing::Values(FenceCase{"plain_attended", Checkout::plain, true, false, false, false},
                      FenceCase{"plain_unattended", Checkout::plain, false, true, false, true},
                      FenceCase{"linked_attended", Checkout::linked_worktree, true, true, true, false},
                      FenceCase{"linked_unattended", Checkout::linked_worktree, false, true, true, true},
                      FenceCase{"submodule_attended", Checkout::submodule, true, false, false, false},
                      FenceCase{"submodule_unattended", Checkout::submodule, false, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// `.git` files that only look like a linked worktree's.
TEST(LinkedWorktree, NeedsGitdirFileWithWorktreesSegmentAndCommondirMarker) {
    ScratchDir scratch;
    const fs::path wd = scratch / "wd";
    // Mirrors git's own layout, where the main repository keeps a linked worktree's data under
    // `.git/worktrees/<name>`.
    const fs::path gitdir = scratch / "main" / ".git" / "worktrees" / "wd";
    fs::create_directories(wd);
    EXPECT_FALSE(is_linked_worktree(wd)) << "no .git at all";

    fs::create_directories(wd / ".git");
    EXPECT_FALSE(is_linked_worktree(wd)) << ".git directory";
    // The directory must go first, since a file of the same name is written in its place.
    fs::remove_all(wd / ".git");

    write_text(wd / ".git", "gitdir: " + gitdir.string() + "\n");
    fs::create_directories(gitdir);
    EXPECT_FALSE(is_linked_worktree(wd)) << "no commondir marker";

    // Only this marker changes between the rejection above and the acceptance below, which shows
    // that the path in `.git` is not enough by itself.
    write_text(gitdir / "commondir", "../..\n");
    EXPECT_TRUE(is_linked_worktree(wd));

    // Windows separators split segments too.
    write_text(wd / ".git", "  gitdir: ..\\main\\.git\\worktrees\\wd  \r\n");
    // On POSIX a backslash is an ordinary filename character, so this makes one oddly named
    // directory directly under `wd`, where the relative gitdir resolves.
    fs::create_directories(wd / "..\\main\\.git\\worktrees\\wd");
    EXPECT_FALSE(is_linked_worktree(wd)) << "no marker under that (relative) gitdir";
    // The marker is found only if the blanks around the line and the carriage return were trimmed
    // from the path first.
    write_text(wd / "..\\main\\.git\\worktrees\\wd" / "commondir", "../..\n");
    EXPECT_TRUE(is_linked_worktree(wd));

    write_text(wd / ".git", "gitdir: " + (scratch / "main" / ".git" / "modules" / "wd").string() + "\n");
    EXPECT_FALSE(is_linked_worktree(wd)) << "no worktrees segment";
}

TEST(LinkedWorktree, TempVariablesAddOnlyDirectoriesNotListedYet) {
    ScratchDir scratch;
    init_git_repo(scratch / "repo");
    run_in(scratch / "repo", "git worktree add -q ../linked -b side");
    ASSERT_FALSE(HasFatalFailure());
    const std::string temp = fs::temp_directory_path().string();

    // The same path arrives three times, as the system temp directory and through both variables,
    // yet must be listed once.
    const FsFence same = fs_fence(scratch / "linked", false, {"/skills/a"},
                                  test_support::env_of({{"TEMP", temp}, {"TMP", temp}}));
    EXPECT_EQ(same.also_writable, std::vector<std::string>{temp});
    EXPECT_EQ(same.also_readable, std::vector<std::string>{"/skills/a"});

    // Both variables name one new directory, so it is added once, after the system temp directory.
    const FsFence other = fs_fence(scratch / "linked", true, {},
                                   test_support::env_of({{"TEMP", "/var/tmp/a"}, {"TMP", "/var/tmp/a"}}));
    EXPECT_EQ(other.also_writable, (std::vector<std::string>{temp, "/var/tmp/a"}));

    // In a main checkout the variables add nothing writable, while the readable directories are
    // still passed on.
    const FsFence plain = fs_fence(scratch / "repo", true, {"/skills/a"}, test_support::env_of({{"TEMP", "/x"}}));
    EXPECT_TRUE(plain.also_writable.empty());
    EXPECT_EQ(plain.also_readable, std::vector<std::string>{"/skills/a"});
}

}  // namespace
}  // namespace quorvel::coding::on_harness::test
