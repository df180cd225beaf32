// The applier against the tools people make patches with: what `git diff` and `diff -u` print
// applies to the same bytes `patch -p1` produces, and git's other patch kinds are refused by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capabilities/support/temp_tree.hpp"
#include "capabilities/tools/unified_patch.hpp"
#include "platform/git_runner.hpp"
#include "support/command_output.hpp"
#include "support/git_repo.hpp"

namespace quorvel::capabilities::tools::unified_patch {
namespace {

// `before` and `after` hold the whole file as bytes, and no patch text is stored: each test has
// git or diff produce the patch from the pair. `name` labels a failing case.
struct Edit {
    const char* name;
    std::string before;
    std::string after;
};

// The list is built on the first call and shared by both apply tests. The cases lean on line
// endings, where a patch can look right and still change bytes. The insert-and-delete case keeps
// eight unchanged lines between its changes, more than two three-line contexts, so the tools print
// two hunks. The added line shifts the second one, giving `-6,4 +7,3`.
const std::vector<Edit>& generated_edits() {
    static const std::vector<Edit> edits = {
        {"crlf", "one\r\ntwo\r\nthree\r\n", "one\r\n2\r\nthree\r\n"},
        {"no final newline, last line changed", "a\nb\nc", "a\nb\nC"},
        {"final newline added", "a\nb", "a\nb\n"},
        {"final newline removed", "a\nb\n", "a\nb"},
        {"insert at top and delete at end", "k\nl\nm\nn\no\np\nq\nr\ns\n", "new\nk\nl\nm\nn\no\np\nq\nr\n"},
        {"crlf without final newline", "x\r\ny\r\nz", "x\r\nY\r\nz"},
    };
    return edits;
}

// Failures come back as prefixed text, so a mismatch prints the stage and reason. `front()` needs
// a successful parse, and just the first file's patch is applied.
std::string applied_here(const std::string& patch, const std::string& before) {
    auto files = parse_patch(patch);
    if (!files) return "parse: " + files.error().message();
    auto out = apply_file_patch(files->front(), before);
    return out ? *out : "apply: " + out.error().message();
}

// `patch -p1` run on a copy of `before` in a scratch tree.
std::string applied_by_patch(const std::string& patch, const std::string& before) {
    quorvel::testing::TempTree tree;
    tree.file("f.txt", before);
    tree.file("p.diff", patch);
    // `-p1` drops the `a/` and `b/` prefixes so the patch finds `f.txt`, and `--binary` keeps
    // carriage returns. The command's own output is ignored: a failed run shows up as wrong bytes
    // in the file read back.
    quorvel::testing::command_output("cd '" + tree.path().string() + "' && patch -s -p1 --binary < p.diff 2>&1");
    return tree.read("f.txt");
}

TEST(UnifiedPatchAgainstTools, GitDiffOutputAppliesLikePatch) {
    for (const Edit& edit : generated_edits()) {
        quorvel::testing::ScratchDir dir;
        quorvel::testing::init_git_repo(dir.path());
        quorvel::testing::write_text(dir / "f.txt", edit.before);
        // Plain `git diff` compares the working tree with the index, so the old text must be
        // staged before the new text is written over it.
        quorvel::testing::run_in(dir.path(), "git add f.txt && git commit -q -m before");
        quorvel::testing::write_text(dir / "f.txt", edit.after);
        // The two flags keep a user's colour or external-diff settings from changing the patch
        // text.
        auto diff = platform::run_git(platform::GitCommand{dir.path(), {"diff", "--no-color", "--no-ext-diff"}, {}});
        ASSERT_TRUE(diff && diff->succeeded()) << edit.name;
        EXPECT_EQ(applied_here(diff->out, edit.before), edit.after) << edit.name << "\n" << diff->out;
        EXPECT_EQ(applied_here(diff->out, edit.before), applied_by_patch(diff->out, edit.before)) << edit.name;
    }
}

TEST(UnifiedPatchAgainstTools, DiffUOutputAppliesLikePatch) {
    for (const Edit& edit : generated_edits()) {
        quorvel::testing::TempTree tree;
        tree.file("old", edit.before);
        tree.file("new", edit.after);
        // The labels replace the names `old` and `new` and their timestamps, so the headers name
        // `f.txt` on both sides.
        const std::string patch = quorvel::testing::command_output(
            "cd '" + tree.path().string() + "' && diff -u --label a/f.txt --label b/f.txt old new");
        EXPECT_EQ(applied_here(patch, edit.before), edit.after) << edit.name << "\n" << patch;
        EXPECT_EQ(applied_here(patch, edit.before), applied_by_patch(patch, edit.before)) << edit.name;
    }
}

TEST(UnifiedPatchAgainstTools, GitsOtherPatchKindsAreRefused) {
    quorvel::testing::ScratchDir dir;
    quorvel::testing::init_git_repo(dir.path());
    quorvel::testing::write_text(dir / "f.txt", "text\n");
    // The explicit length is needed because the text starts with a NUL, where the plain
    // constructor would stop. That NUL also makes git treat the file as binary.
    quorvel::testing::write_text(dir / "g.bin", std::string("\0\1\2", 3));
    quorvel::testing::run_in(dir.path(), "git add -A && git commit -q -m files");
    struct Case {
        const char* name;
        const char* script;
        std::string message;
    };
    const std::vector<Case> cases = {
        // git's extended header lines stop the reader before it reaches a /dev/null side.
        {"new file", "echo new > n.txt && git add n.txt", "missing file header"},
        {"deleted file", "git rm -q f.txt", "missing file header"},
        {"rename", "git mv f.txt moved.txt", "missing file header"},
        {"mode change", "chmod +x f.txt && git add f.txt", "missing file header"},
        {"binary", "printf '\\001\\000' > g.bin && git add g.bin", "missing file header"},
    };
    for (const Case& c : cases) {
        quorvel::testing::run_in(dir.path(), std::string(c.script));
        // `--cached` compares the index with the commit, which is why each script stages its
        // change. `-M` makes git report the move as a rename, not as a deletion plus an addition.
        auto diff = platform::run_git(
            platform::GitCommand{dir.path(), {"diff", "--cached", "-M", "--no-color", "--no-ext-diff"}, {}});
        ASSERT_TRUE(diff && diff->succeeded()) << c.name;
        auto parsed = parse_patch(diff->out);
        ASSERT_FALSE(parsed) << c.name << "\n" << diff->out;
        EXPECT_EQ(parsed.error().message(), c.message) << c.name << "\n" << diff->out;
        // Restores both committed files and drops the staged new or moved ones; otherwise the next
        // case's diff would also contain this change.
        quorvel::testing::run_in(dir.path(), "git reset -q --hard");
    }
}

}  // namespace
}  // namespace quorvel::capabilities::tools::unified_patch
