// The unified-diff reader and the exact applier: accepted shapes, every refusal, and exact placement.
#include "capabilities/tools/unified_patch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::capabilities::tools::unified_patch {
namespace {

// An unexpected success becomes "(parsed)", which matches no expected message, so the comparison
// fails without reading a missing error.
std::string parse_error(const std::string& text) {
    auto parsed = parse_patch(text);
    return parsed ? std::string("(parsed)") : parsed.error().message();
}

// Runs both stages and returns the new content, or the error prefixed with the stage that refused.
// A table can therefore hold successes and failures in one result column.
std::string apply_text(const std::string& patch, const std::string& source) {
    auto parsed = parse_patch(patch);
    if (!parsed) return "parse: " + parsed.error().message();
    auto applied = apply_file_patch(parsed->front(), source);
    return applied ? *applied : "apply: " + applied.error().message();
}

// Four spellings must give one record: tab-separated timestamps are cut off, an `a/` or `b/`
// prefix is dropped from either side or may be absent, and git's `diff --git` and `index` lines
// are skipped. Carriage returns ending the header lines, and text after the closing `@@`, leave no
// trace either. An omitted count means one, so `-1` equals `-1,1`.
TEST(UnifiedPatchParse, HeaderFormsGiveTheSameFile) {
    // The path is stored without its prefix, while the hunk lines keep their newline.
    const FilePatch expected{"src/x.rs", {PatchHunk{{"a\n"}, {"b\n"}, 1, 1}}};
    for (const char* text : {
             "--- a/src/x.rs\t2024-01-01 00:00\n+++ b/src/x.rs\t2024-01-02\n@@ -1 +1 @@\n-a\n+b\n",
             "--- src/x.rs\n+++ src/x.rs\n@@ -1 +1 @@\n-a\n+b\n",
             "--- b/src/x.rs\n+++ b/src/x.rs\n@@ -1 +1 @@\n-a\n+b\n",
             "diff --git a/src/x.rs b/src/x.rs\nindex 1234..5678 100644\n--- a/src/x.rs\r\n+++ b/src/x.rs\r\n"
             "@@ -1,1 +1,1 @@ fn main()\n-a\n+b\n",
         }) {
        auto parsed = parse_patch(text);
        ASSERT_TRUE(parsed) << text << parsed.error().message();
        EXPECT_EQ(*parsed, std::vector<FilePatch>{expected}) << text;
    }
}

TEST(UnifiedPatchParse, RefusalsCarryTheirTexts) {
    // A valid one-line replacement, so the cases built on it can fail just for their headers or
    // paths.
    const std::string body = "@@ -1 +1 @@\n-a\n+b\n";
    // Writes the same path on both sides, so a case about a bad path isn't refused as a rename
    // instead. The prefix is dropped once: `a/../x` is reported as `../x`.
    auto file = [&](const std::string& path) { return "--- " + path + "\n+++ " + path + "\n" + body; };
    struct Case {
        std::string text;
        std::string message;
    };
    // Messages are compared in full. Paths are quoted with backslashes and quotes escaped, and
    // `.Git` is refused like `.git`. An empty line does not count as blank context: in `@@ -3,2
    // +3,2 @@` with ` a`, an empty line and ` b`, the hunk stops after one of its two lines and is
    // incomplete. In `@@ -3 +3 @@` with `-a` and `-b`, the second removal goes past the old count
    // of one. A blank line after a finished hunk is read as the start of another file, hence the
    // missing header.
    const std::vector<Case> cases = {
        {"", "not a text unified diff; use edit_file for semantic edits"},
        {"diff --git a/x b/x\n", "not a text unified diff; use edit_file for semantic edits"},
        {"hello\n", "missing file header"},
        {"diff --git a/x b/x\nnew file mode 100644\n--- /dev/null\n+++ b/x\n", "missing file header"},
        {file("a/x") + "\n", "missing file header"},
        {"--- a/x\n", "missing +++ header"},
        {"--- a/x\n@@ -1 +1 @@\n", "missing file header"},
        {"--- /dev/null\n+++ b/x\n" + body, "unsupported or unsafe patch path: \"/dev/null\""},
        {file("a/../x"), "unsupported or unsafe patch path: \"../x\""},
        {file("a/x//y"), "unsupported or unsafe patch path: \"x//y\""},
        {file("a/./x"), "unsupported or unsafe patch path: \"./x\""},
        {file("a/C:/x"), "unsupported or unsafe patch path: \"C:/x\""},
        {file("a/x\\y"), "unsupported or unsafe patch path: \"x\\\\y\""},
        {file("a/.Git/config"), "unsupported or unsafe patch path: \".Git/config\""},
        {file("a/dir/.git/hooks"), "unsupported or unsafe patch path: \"dir/.git/hooks\""},
        {file("a/"), "unsupported or unsafe patch path: \"\""},
        {file("a/x\"y"), "unsupported or unsafe patch path: \"x\\\"y\""},
        {"--- a/x\n+++ b/y\n" + body, "renames, additions and deletions are not supported"},
        {file("a/x") + file("a/x"), "duplicate patch target: x"},
        {"--- a/x\n+++ b/x\n", "x: no hunks"},
        {"--- a/x\n+++ b/x\n@@ -1,2 +1,2@@\n", "invalid hunk header"},
        {"--- a/x\n+++ b/x\n@@ -1 +1\n", "invalid hunk header"},
        {"--- a/x\n+++ b/x\n@@ 1 +1 @@\n", "invalid hunk range"},
        {"--- a/x\n+++ b/x\n@@ -1 -1 @@\n", "invalid hunk range"},
        {"--- a/x\n+++ b/x\n@@ -x +1 @@\n", "invalid hunk start"},
        {"--- a/x\n+++ b/x\n@@ - +1 @@\n", "invalid hunk start"},
        {"--- a/x\n+++ b/x\n@@ -1,99999999999999999999 +1 @@\n", "invalid hunk count"},
        {"--- a/x\n+++ b/x\n@@ -0,1 +0,0 @@\n-a\n", "nonempty hunk starts at zero"},
        {"--- a/x\n+++ b/x\n@@ -1 +1 @@\n\\ No newline at end of file\n", "newline marker without preceding content"},
        {"--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n\\ No newline at end of file\n",
         "newline marker without preceding content"},
        {"--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b", "unterminated patch line; use a no-newline marker"},
        {"--- a/x\n+++ b/x\n@@ -3,2 +3,2 @@\n a\n", "x:3: incomplete hunk"},
        {"--- a/x\n+++ b/x\n@@ -3,2 +3,2 @@\n a\n\n b\n", "x:3: incomplete hunk"},
        {"--- a/x\n+++ b/x\n@@ -3 +3 @@\n-a\n-b\n", "x:3: hunk counts exceeded"},
        {"--- a/x\n+++ b/x\n@@ -1,0 +1,2 @@\n+a\n\\ No newline at end of file\n+b\n",
         "x:1: no-newline marker before remaining hunk content"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

// The marker removes the newline from the line just before it. After `-a` it touches the old side
// alone, so the old line becomes `a` while the new one stays `b` with its newline.
TEST(UnifiedPatchParse, NoNewlineMarkerStripsTheSideItFollows) {
    auto parsed = parse_patch("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->front().hunks.front().old_lines, std::vector<std::string>{"a"});
    EXPECT_EQ(parsed->front().hunks.front().new_lines, std::vector<std::string>{"b\n"});
    // A marker after a context line strips both sides; one after the last line still belongs to the hunk.
    auto both = parse_patch("--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n-a\n+A\n z\n\\ No newline at end of file\n");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->front().hunks.front().old_lines, (std::vector<std::string>{"a\n", "z"}));
    EXPECT_EQ(both->front().hunks.front().new_lines, (std::vector<std::string>{"A\n", "z"}));
}

// Both limits are inclusive: 256 files and 20000 hunks parse, and one more of either is refused.
// The hunk limit counts per file.
TEST(UnifiedPatchParse, FileAndHunkLimits) {
    std::string files;
    // Each entry needs its own name, since a repeated target would be refused as a duplicate
    // before the limit was reached.
    for (int i = 0; i < 256; ++i) {
        const std::string p = "f" + std::to_string(i);
        files += "--- a/" + p + "\n+++ b/" + p + "\n@@ -1 +1 @@\n-a\n+b\n";
    }
    auto parsed = parse_patch(files);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->size(), 256u);
    EXPECT_EQ(parse_error(files + "--- a/g\n+++ b/g\n@@ -1 +1 @@\n-a\n+b\n"), "patch exceeds 256-file limit");

    std::string hunks = "--- a/x\n+++ b/x\n";
    // Every hunk replaces one line with one line, so the old and new starts stay equal all the way
    // down. The text is parsed but not applied, so no 20000-line source is needed.
    for (int i = 1; i <= 20000; ++i) hunks += "@@ -" + std::to_string(i) + " +" + std::to_string(i) + " @@\n-a\n+b\n";
    auto many = parse_patch(hunks);
    ASSERT_TRUE(many);
    EXPECT_EQ(many->front().hunks.size(), 20000u);
    EXPECT_EQ(parse_error(hunks + "@@ -20001 +20001 @@\n-a\n+b\n"), "patch exceeds 20000 hunks per file");
}

TEST(UnifiedPatchApply, PlacementIsExact) {
    struct Case {
        const char* name;
        std::string patch;
        std::string source;
        std::string result;
    };
    const std::string h = "--- a/x\n+++ b/x\n";
    const std::vector<Case> cases = {
        {"replace", h + "@@ -2 +2 @@\n-b\n+B\n", "a\nb\nc\n", "a\nB\nc\n"},
        {"insert after line 3", h + "@@ -3,0 +4,2 @@\n+x\n+y\n", "1\n2\n3\n4\n", "1\n2\n3\nx\ny\n4\n"},
        {"insert into empty", h + "@@ -0,0 +1,1 @@\n+only\n", "", "only\n"},
        {"delete", h + "@@ -2,1 +1,0 @@\n-b\n", "a\nb\nc\n", "a\nc\n"},
        {"two hunks", h + "@@ -1 +1 @@\n-a\n+A\n@@ -3 +3,2 @@\n-c\n+C\n+D\n", "a\nb\nc\nd\n", "A\nb\nC\nD\nd\n"},
        {"old side without final newline", h + "@@ -2 +2 @@\n-b\n\\ No newline at end of file\n+b\n", "a\nb", "a\nb\n"},
        {"new side without final newline", h + "@@ -2 +2 @@\n-b\n+B\n\\ No newline at end of file\n", "a\nb\n", "a\nB"},
        {"crlf patch on crlf file", h + "@@ -1 +1 @@\r\n-a\r\n+b\r\n", "a\r\nz\r\n", "b\r\nz\r\n"},
        {"offset header", h + "@@ -10,2 +10,2 @@\n-k\n-l\n+K\n+L\n", "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\n",
         "apply: x:10: hunk 1 conflicts with current content (expected 2 source lines); no files written"},
        {"reverse order", h + "@@ -3 +3 @@\n-c\n+C\n@@ -1 +1 @@\n-a\n+A\n", "a\nb\nc\n",
         "apply: x:1: hunk 2 conflicts with current content (expected 1 source lines); no files written"},
        {"plus start off by one", h + "@@ -2 +3 @@\n-b\n+B\n", "a\nb\nc\n", "apply: x:3: inconsistent new-file hunk position"},
        {"lf patch on crlf file", h + "@@ -1 +1 @@\n-a\n+b\n", "a\r\nz\r\n",
         "apply: x:1: hunk 1 conflicts with current content (expected 1 source lines); no files written"},
        {"no-newline line matches only the last source line", h + "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n",
         "a\n", "apply: x:1: hunk 1 conflicts with current content (expected 1 source lines); no files written"},
        {"past the end", h + "@@ -5 +5 @@\n-e\n+E\n", "a\n",
         "apply: x:5: hunk 1 conflicts with current content (expected 1 source lines); no files written"},
        {"missing newline before the end", h + "@@ -1 +1 @@\n-a\n+A\n\\ No newline at end of file\n", "a\nb\n",
         "apply: x:1: no-newline marker is not at end of file"},
    };
    // Refusals are checked through the same column, whose text includes the hunk's number in the
    // patch and its line, so a wrong position in the message fails too.
    for (const Case& c : cases) EXPECT_EQ(apply_text(c.patch, c.source), c.result) << c.name;
}

// Inputs at the edges of 64-bit arithmetic and of line splitting must end in a definite result or
// message, not in a wrapped position or a path cut short.
TEST(UnifiedPatchHostile, ExtremeNumbersControlBytesAndOddMarkers) {
    const std::string h = "--- a/x\n+++ b/x\n";
    const std::string max = "18446744073709551615";  // the largest 64-bit value
    struct Case {
        const char* name;
        std::string patch;
        std::string source;
        std::string result;
    };
    // A start of 2^64-1 plus one line would wrap to 0 in 64 bits, so the bounds check must not
    // rely on that sum. A huge count is simply never met, and the hunk ends as incomplete. A lone
    // carriage return does not end a line, and the no-newline marker removes the `\n` but leaves a
    // `\r` before it. The path with a NUL is built with its length, 20 bytes for two ten-byte
    // headers, so the NUL reaches the parser and is shown escaped.
    const std::vector<Case> cases = {
        {"start one past 64 bits", h + "@@ -18446744073709551616 +1 @@\n-a\n+b\n", "a\n", "parse: invalid hunk start"},
        {"count one past 64 bits", h + "@@ -1 +1,18446744073709551616 @@\n-a\n+b\n", "a\n", "parse: invalid hunk count"},
        {"count claims 2^64-1 lines", h + "@@ -1," + max + " +1 @@\n-a\n+b\n", "a\n", "parse: x:1: incomplete hunk"},
        {"start at 2^64-1 does not wrap", h + "@@ -" + max + " +" + max + " @@\n-a\n+b\n", "a\n",
         "apply: x:" + max + ": hunk 1 conflicts with current content (expected 1 source lines); no files written"},
        {"insertion after line 2^64-1", h + "@@ -" + max + ",0 +" + max + " @@\n+b\n", "a\n",
         "apply: x:" + max + ": hunk 1 conflicts with current content (expected 0 source lines); no files written"},
        {"carriage returns inside one line", h + "@@ -1 +1 @@\n-a\rb\r\n+c\n", "a\rb\r\nz\n", "c\nz\n"},
        {"line of carriage returns only", h + "@@ -1 +1 @@\n-a\rb\r\n\\ No newline at end of file\n+c\n", "a\rb\r",
         "c\n"},
        {"crlf marker line", h + "@@ -1 +1 @@\n-a\n+b\n\\ No newline at end of file\r\n", "a\n", "b"},
        {"marker text inside a line is content", h + "@@ -1 +1 @@\n-\\ No newline at end of file\n+b\n",
         "\\ No newline at end of file\n", "b\n"},
        {"nul in a path", std::string("--- a/x\0y\n+++ b/x\0y\n", 20) + "@@ -1 +1 @@\n-a\n+b\n", "a\n",
         "parse: unsupported or unsafe patch path: \"x\\0y\""},
        {"absolute path behind the prefix", "--- a//etc/passwd\n+++ b//etc/passwd\n@@ -1 +1 @@\n-a\n+b\n", "a\n",
         "parse: unsupported or unsafe patch path: \"/etc/passwd\""},
        {"escape in the middle", "--- a/x/../../y\n+++ b/x/../../y\n@@ -1 +1 @@\n-a\n+b\n", "a\n",
         "parse: unsupported or unsafe patch path: \"x/../../y\""},
    };
    for (const Case& c : cases) {
        auto parsed = parse_patch(c.patch);
        std::string got;
        // The parse result is tested first because `front()` needs a value. `applied` is declared
        // in the middle condition and stays in scope in the last branch, which reads its error.
        if (!parsed) got = "parse: " + parsed.error().message();
        else if (auto applied = apply_file_patch(parsed->front(), c.source)) got = *applied;
        else got = "apply: " + applied.error().message();
        EXPECT_EQ(got, c.result) << c.name;
    }
}

}  // namespace
}  // namespace quorvel::capabilities::tools::unified_patch
