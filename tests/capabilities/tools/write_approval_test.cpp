// Containment, scope keys and protected targets over a real tree with links, beside a folder
// that counts as outside.
#include "capabilities/tools/write_approval.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "capabilities/tools/session_approvals.hpp"
#include "capabilities/tools/tool_paths.hpp"
#include "support/scratch_tree.hpp"

namespace quorvel::capabilities::tools::write_approval {
namespace {

namespace fs = std::filesystem;

// s/src is the workspace, s/srcs a sibling outside it whose name shares the workspace's prefix.
class WriteApprovalTree : public ::testing::Test {
protected:
    // Must stay declared before `ws` and `out`: members are initialised in declaration order, and
    // both call into the tree. GoogleTest builds a new fixture for each test, so no test sees
    // another's files.
    testing::ScratchTree s;
    fs::path ws = s.dir("src");
    fs::path out = s.dir("srcs");

    // `dangle` points at a file that does not exist in the outside folder, and the two loop links
    // point at each other, so following either never ends.
    void SetUp() override {
        s.file("src/main.rs");
        s.file("srcs/a.txt");
        s.link("src/out_link", out);
        s.link("src/dangle", out / "new.txt");
        s.link("src/loop_a", ws / "loop_b");
        s.link("src/loop_b", ws / "loop_a");
    }
};

// Relative paths start from the second argument and are then judged against the root given third;
// the table passes the workspace for both.
TEST_F(WriteApprovalTree, ContainmentFollowsLinksAndAppliesDotsAfterThem) {
    struct Case {
        std::string path;
        bool inside;
    };
    // Traced for `out_link/../src/a`: the link leads to `s/srcs`, `..` climbs to `s`, and `src/a`
    // comes back into the workspace. For `new/../../srcs/x`, the missing `new` is undone by the
    // first `..`, and the second leaves the workspace.
    const std::vector<Case> cases = {
        {"main.rs", true},
        {"new/deeper/file.txt", true},  // missing folders below the workspace
        {(ws / "main.rs").string(), true},
        {"../srcs/a.txt", false},
        {"../srcs", false},  // `src` must not match `srcs` as a text prefix
        {"new/../../srcs/x", false},
        {"new/../x", true},
        {"out_link/x", false},           // a link leading out
        {"out_link/../src/a", true},     // `..` after the link climbs from where it led
        {"dangle", false},               // a dangling link still writes where it points
        {"loop_a/x", false},             // a loop of links resolves nowhere
        {"/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(inside_workspace(c.path, ws, ws), c.inside);
    }
    // A root that does not exist contains nothing, and neither does an empty list of roots, so a
    // bad setup refuses instead of allowing.
    EXPECT_FALSE(inside_workspace("main.rs", ws, s / "missing-root"));
    EXPECT_FALSE(within_roots("main.rs", ws, {}));
}

// Parts that do not exist are kept by name, and `..` applies to what has been resolved so far:
// `out_link/new/../b` becomes `b` in the outside folder. A loop or an empty path gives no result,
// which callers must handle.
TEST_F(WriteApprovalTree, ResolvesLikeRealpathWithMissingParts) {
    EXPECT_EQ(resolve_missing_ok(ws / "out_link/new/../b"), out / "b");
    EXPECT_EQ(resolve_missing_ok(ws / "dangle"), out / "new.txt");
    EXPECT_EQ(resolve_missing_ok(ws / "a/b/../../c"), ws / "c");
    EXPECT_EQ(resolve_missing_ok(ws / "loop_a"), std::nullopt);
    EXPECT_EQ(resolve_missing_ok(fs::path()), std::nullopt);
}

// The last check needs the scratch tree to lie outside the folders in `temp_roots()`. The probe
// path is not created here, so the test also covers a file still to be written.
TEST_F(WriteApprovalTree, TemporaryFoldersCountOnlyForTheTemporaryTest) {
    ASSERT_FALSE(temp_roots().empty());
    const fs::path tmp_file = temp_roots().front() / "quorvel-gate-probe" / "x";
    EXPECT_TRUE(inside_temp_dir(tmp_file.string(), ws));
    EXPECT_FALSE(inside_workspace(tmp_file.string(), ws, ws));
    EXPECT_FALSE(inside_temp_dir("main.rs", ws));
}

// The path is resolved first and its parent taken afterwards, so a link is keyed by the folder it
// leads to. The root is its own folder.
TEST_F(WriteApprovalTree, ScopeDirectoryIsTheResolvedFolderWithMissingPartsKept) {
    struct Case {
        std::string path;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"main.rs", ws},
        {"newdir/a.txt", ws / "newdir"},
        {"newdir/sub/a.txt", ws / "newdir/sub"},
        {"out_link/x", out},
        {"new/../../srcs/x", out},
        {"../srcs/", s.path()},  // a trailing separator still names srcs itself
        {"/", "/"},
        {"/var/data", "/var"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(scope_directory(c.path, ws), c.expected.string());
    }
}

// The key names folders, not the tool, so a grant for `write_file` also covers `edit_file` in the
// same folder. Several folders are sorted, stripped of repeats and joined with `+`, which keeps
// the key independent of the order of the paths. With no path, or with the whole tree, the key
// falls back to the tool's name.
TEST_F(WriteApprovalTree, ScopeKeysNameTheFoldersWritten) {
    const std::string in_ws = "writedir::" + ws.string();
    const std::string in_out = "writedir::" + out.string();
    struct Case {
        std::string tool;
        std::vector<std::string> paths;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"write_file", {"main.rs"}, in_ws},
        {"edit_file", {"newdir/a.rs"}, in_ws + "/newdir"},
        {"write_file", {"../srcs/a.txt", "main.rs"}, in_ws + "+" + in_out},  // sorted
        {"apply_patch", {"main.rs", "b.rs"}, in_ws},                        // one folder, one key
        {"parallel_edit_files", {"../srcs/x"}, in_out},
        {"write_file", {}, "write_file::"},
        {"search_replace", {"."}, "search_replace::"},  // a whole tree has no one folder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool + " " + std::to_string(c.paths.size()));
        EXPECT_EQ(approval_scope_key(c.tool, c.paths, ws), c.key);
    }
}

// One bad path refuses the whole set. A blank path and an empty list are refused as well, so "no
// path outside" is not enough to pass.
TEST_F(WriteApprovalTree, EveryPathMustStayInsideTheWorkspaceOrATemporaryFolder) {
    const fs::path tmp_file = temp_roots().front() / "x.txt";
    struct Case {
        std::vector<std::string> paths;
        bool inside;
    };
    const std::vector<Case> cases = {
        {{"main.rs", "new/file.rs"}, true},
        {{"main.rs", tmp_file.string()}, true},
        {{"main.rs", "../srcs/a.txt"}, false},
        {{"main.rs", "  "}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.paths));
        const WriteCheck got = check_write_paths("write_file", c.paths, ws, ws);
        EXPECT_EQ(got.inside, c.inside);
        // The key is filled in even when the check fails, so a refused write can still be matched
        // to a scope.
        EXPECT_EQ(got.scope_key, approval_scope_key("write_file", c.paths, ws));
    }
    EXPECT_FALSE(check_write_paths("write_file", {"main.rs"}, ws, s / "missing-root").inside);
}

// Folders match by whole components, so `/etcetera` and `C:\Windowsx` are not caught by `/etc` and
// `C:\Windows`. The Windows forms count on every platform, with either slash and in any case. File
// names match by exact name or by final extension: `KEY.PEM` is protected, `a.pem.bak` is not.
TEST(WriteApprovalProtected, SystemFoldersKeyFilesAndGitInternals) {
    // In this folder just the two settings files of the table are protected; session files below
    // it stay writable.
    const fs::path data = "/home/u/.quorvel";
    struct Case {
        fs::path path;
        bool protected_target;
    };
    std::vector<Case> cases = {
        {"/w/credentials", true},
        {"/w/credentials.txt", false},
        {"/w/KEY.PEM", true},
        {"/w/server.crt", true},
        {"/w/a.pem.bak", false},
        {"/w/.profile", true},
        {"/w/.env.local", true},
        {"/w/.environment", false},
        {"C:\\Windows\\System32\\x.dll", true},
        {"c:/program files (x86)/y", true},
        {"C:\\Windowsx\\y", false},
        {"/etc/hosts", true},
        {"/etcetera/x", false},
        {"/usr/local/bin/tool", true},
        {"/boot", true},
        {"/var/data", false},
        {"/w/.git/hooks/pre-commit", true},
        {"/w/.git", true},
        {"/w/.github/workflows/ci.yml", false},
        {"/w/sub/../.git/config", true},
        {data / "auth.toml", true},
        {data / "config.toml", true},
        {data / "sessions/x.events", false},
    };
    // The home rows are added at run time because the folder differs between machines and may be
    // unknown.
    if (auto home = home_dir()) {
        cases.push_back({*home / ".ssh/config", true});
        cases.push_back({*home / ".aws", true});
        cases.push_back({*home / ".sshx/config", false});
        cases.push_back({*home / "project/.bashrc", true});  // the name counts anywhere
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(is_protected_target(c.path, data), c.protected_target);
    }
}

// Four threads add 200 keys each with no lock in the test, so `SessionApprovals` must do its own
// locking. The factor 1000 keeps the ranges apart: thread 3 ends at 3 * 1000 + 199, the `d3199`
// checked below.
TEST(SessionApprovals, RemembersExactKeysAcrossThreads) {
    SessionApprovals approvals;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&approvals, t] {
            for (int i = 0; i < 200; ++i) approvals.approve("bashdir::/d" + std::to_string(t * 1000 + i));
        });
    // Joining comes before the reads so that all keys are in, and a thread destroyed while still
    // joinable would end the program.
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(approvals.is_approved("bashdir::/d0"));
    EXPECT_TRUE(approvals.is_approved("bashdir::/d3199"));
    EXPECT_FALSE(approvals.is_approved("bashdir::/d"));      // not a prefix match
    EXPECT_FALSE(approvals.is_approved("bashdir::/d0/sub"));  // nor a folder match
}

}  // namespace
}  // namespace quorvel::capabilities::tools::write_approval
