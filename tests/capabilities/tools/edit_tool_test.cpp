// edit_file: exact and fuzzy matches with their texts, line endings kept, encodings kept, the
// per-file lock, the refusal of a file that changed since it was read, and diffs that patch(1)
// applies.
#include "capabilities/tools/edit_tool.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "capabilities/support/forwarding_world.hpp"
#include "capabilities/tools/builtin.hpp"
#include "capabilities/tools/edit_match.hpp"
#include "capabilities/tools/tool_support.hpp"

namespace quorvel::capabilities::tools {
namespace {

namespace fs = std::filesystem;

// Returns only what the command writes to stdout; the exit status is dropped, so callers judge
// success by the text. Bytes are appended by the count read, which keeps NUL bytes, as the UTF-16
// sample needs.
std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

// dump() escapes quotes and line breaks, so fragments can be given raw, but they must be valid
// UTF-8 because nlohmann's default dump throws otherwise. replace_all is left out unless set, so
// most calls exercise its default.
std::string edit_json(const std::string& path, const std::string& old_s, const std::string& new_s, bool all = false) {
    nlohmann::json args{{"file_path", path}, {"old_string", old_s}, {"new_string", new_s}};
    if (all) args["replace_all"] = true;
    return args.dump();
}

class EditToolTest : public ::testing::Test, protected testing::ToolHarness {
protected:
    EditFileTool tool{new_unfenced_world()};

    // Absolute, because reports name the resolved path even when the call passed the relative
    // "f.txt".
    std::string path() const { return (tree / "f.txt").string(); }

    // The diff of an edit report, given file headers, applied by patch(1) to `before`.
    std::string patched(const std::string& before, const std::string& report) {
        // The first newline separates the report's head line from the diff. A successful edit must
        // therefore have at least two lines.
        const std::size_t nl = report.find('\n');
        EXPECT_NE(nl, std::string::npos) << report;
        tree.file("patch/orig", before);
        // The report's diff starts at its first @@ line, so file headers are added here. The
        // closing newline is added too, since the rendered diff ends without one.
        tree.file("patch/diff", "--- a/orig\n+++ b/orig\n" + report.substr(nl + 1) + "\n");
        const std::string dir = (tree / "patch").string();
        // With -o the result goes to its own file and orig stays as written. Output from patch is
        // ignored: a rejected hunk shows up as a mismatch when the caller compares the returned
        // text.
        shell("cd " + dir + " && patch -s -o out orig < diff 2>&1");
        return tree.read("patch/out");
    }
};

TEST_F(EditToolTest, MatchesAndReports) {
    const std::string p = (tree / "f.txt").string();
    // Marks a case that must be refused. The loop derives both the expected error flag and the
    // expected file content from it.
    const std::string unchanged = "<unchanged>";
    struct Case {
        std::string content, old_s, new_s;
        bool all;
        std::string head;  // first line of the output
        std::string after; // the file afterwards
    };
    // The "q" to "q" case shows that the identity check comes before the search, since "q" is not
    // in the file at all. In the "if ready" case the file's block sits four spaces deeper than
    // old_string, so each new line gains four: done() goes from 4 to 8. The anchored case matches
    // on the first and last lines while the middle differs ("TWO changed" against "two"). In the
    // "alpha beta" case the new text's own two-space indent is replaced by the file's four, which
    // leaves nothing changed.
    const Case cases[] = {
        {"x y x\n", "x", "z", false,
         "edit_file: old_string appears 2 times in " + p +
             " \xE2\x80\x94 it must be unique. Add surrounding context to disambiguate, or set replace_all=true. The "
             "file was NOT modified.",
         unchanged},
        {"x y x\n", "x", "z", true, "Edited " + p + " (2 replacements)", "z y z\n"},
        {"a\r\nb\r\nc\r\n", "a\nb\n", "A\nB\nB2\n", false, "Edited " + p + " (1 replacement)",
         "A\r\nB\r\nB2\r\nc\r\n"},
        {"a\nb\n", "a\r\nb", "a\nb", false,
         "edit_file: old_string and new_string are identical after line-ending normalization \xE2\x80\x94 nothing to "
         "change.",
         unchanged},
        {"same\n", "q", "q", false,
         "edit_file: old_string and new_string are identical \xE2\x80\x94 nothing to change.", unchanged},
        {"same\n", "", "q", false,
         "edit_file: old_string is empty \xE2\x80\x94 provide the exact text fragment to replace.", unchanged},
        {"fn main() {\n    if ready {\n        go();\n    }\n}\n", "if ready {\n    go();\n}",
         "if ready {\n    go();\n    done();\n}", false, "Edited " + p + " (fuzzy whitespace match, 1 replacement)",
         "fn main() {\n    if ready {\n        go();\n        done();\n    }\n}\n"},
        {"let total=a+b;\nprint(total);\n", "let total = a + b;", "let total = a + b + c;", false,
         "Edited " + p + " (whitespace-insensitive match, 1 replacement)", "let total = a + b + c;\nprint(total);\n"},
        {"begin block\none\nTWO changed\nthree\nend block\n", "begin block\none\ntwo\nthree\nend block",
         "begin block\nnew\nend block", false, "Edited " + p + " (anchored block match, 1 replacement)",
         "begin block\nnew\nend block\n"},
        {"    alpha beta\n    gamma delta\n", "alpha beta\ngamma delta", "  alpha beta\n  gamma delta", false,
         "edit_file: the fuzzy (whitespace-normalized) match produced no change \xE2\x80\x94 old_string and new_string "
         "differ only in whitespace.",
         unchanged},
        {"abc\n", "xyz", "q", false,
         "edit_file: old_string not found in " + p +
             ". The file was NOT modified. Re-read the file and copy the exact current text (including whitespace).",
         unchanged},
    };
    for (const Case& c : cases) {
        // Rewritten for each case, so an earlier edit cannot affect a later one even though they
        // share one tool.
        tree.file("f.txt", c.content);
        auto result = call(tool, edit_json("f.txt", c.old_s, c.new_s, c.all));
        // Refusals here are a single line: find() then gives npos and substr keeps the whole text.
        const std::string head = result.output.substr(0, result.output.find('\n'));
        EXPECT_EQ(head, c.head) << c.content;
        const bool edited = c.after != unchanged;
        EXPECT_EQ(result.is_error, !edited) << c.content;
        EXPECT_EQ(tree.read("f.txt"), edited ? c.after : c.content) << c.content;
        if (edited) {
            // Checks the diff independently of the tool: the old content plus the reported diff
            // must give the expected file, CRLF lines included.
            EXPECT_EQ(patched(c.content, result.output), c.after) << result.output;
        }
    }
}

TEST_F(EditToolTest, FuzzyEditsKeepTheEndingsOfOtherLines) {
    // Mixed endings: only the replaced lines change, and they take the ending of the first one.
    const std::string before = "first line\r\n  second line here\nthird line there\r\nlast line\n";
    tree.file("f.txt", before);
    // old_string is indented by 4 and 2 spaces where the file has 2 and 0, so an exact match fails
    // and the fuzzy one is used.
    auto result = call(tool, edit_json("f.txt", "    second line here\n  third line there", "2nd\n3rd"));
    EXPECT_EQ(result.output.substr(0, result.output.find('\n')), "Edited " + path() + " (fuzzy whitespace match, 1 replacement)");
    // Both new lines get the two-space indent of the first matched line, although the second
    // matched line had none. That second line also goes from CRLF to LF, while the untouched first
    // line keeps its CRLF.
    EXPECT_EQ(tree.read("f.txt"), "first line\r\n  2nd\n  3rd\nlast line\n");
}

TEST_F(EditToolTest, NotFoundHintShowsTheCurrentText) {
    std::string content;
    for (int i = 1; i <= 200; ++i) content += i == 120 ? "    let configuration = load();\n" : "line " + std::to_string(i) + "\n";
    tree.file("f.txt", content);
    auto result = call(tool, edit_json("f.txt", "let configuration = read();\nuse(configuration);", "x"));
    EXPECT_TRUE(result.is_error);
    std::string window;
    for (int i = 118; i <= 125; ++i) window += (i > 118 ? "\n" : "") + (i == 120 ? std::string("    let configuration = load();") : "line " + std::to_string(i));
    EXPECT_EQ(result.output, "edit_file: old_string not found in " + path() +
                                 ". The file was NOT modified. The closest current line starts at line 120: \"let "
                                 "configuration = load();\". The file's CURRENT text for lines 118-125 follows "
                                 "verbatim \xE2\x80\x94 build old_string from it rather than from memory:\n--- current "
                                 "lines 118-125 ---\n" + window + "\n--- end current lines ---");
}

TEST_F(EditToolTest, KeepsGb18030AndRefusesUtf16) {
    // The octal escapes spell UTF-8 bytes, which iconv turns into GB18030. The test data thus
    // comes from a converter other than the one under test.
    const std::string gb = shell("printf '\\344\\275\\240\\345\\245\\275\\357\\274\\214\\344\\270\\226\\347\\225\\214\\n' | iconv -f UTF-8 -t GB18030");
    // Fatal on purpose: if iconv is absent or lacks the charset, the string is empty and the
    // remaining checks would mean nothing.
    ASSERT_FALSE(gb.empty());
    tree.file("g.txt", gb);
    // The arguments are UTF-8 while the file is not, so the match can only succeed on decoded
    // text.
    auto result = call(tool, edit_json("g.txt", "\xE4\xB8\x96\xE7\x95\x8C", "\xE6\x9C\x8B\xE5\x8F\x8B"));  // 世界 → 朋友
    EXPECT_FALSE(result.is_error) << result.output;
    // Compares raw bytes, so a file silently rewritten as UTF-8 would fail here.
    EXPECT_EQ(tree.read("g.txt"),
              shell("printf '\\344\\275\\240\\345\\245\\275\\357\\274\\214\\346\\234\\213\\345\\217\\213\\n' | iconv -f UTF-8 -t GB18030"));
    tree.file("u.txt", shell("printf 'hello\\n' | iconv -f UTF-8 -t UTF-16"));
    auto utf16 = call(tool, edit_json("u.txt", "hello", "bye"));
    EXPECT_TRUE(utf16.is_error);
    EXPECT_EQ(utf16.output, "edit_file: cannot read " + (tree / "u.txt").string() +
                                " as UTF-8 or a supported legacy text encoding (GBK/GB18030). Convert it to UTF-8 "
                                "first. The file was NOT modified.");
}

// The two edits come from separate tool instances with separate worlds, and one names the file
// relatively, the other absolutely. The lock must therefore be shared between instances and keyed
// by the resolved file. Without it both could read the original text, and one edit would be lost
// or refused.
TEST_F(EditToolTest, ConcurrentEditsOfOneFileBothLand) {
    tree.file("f.txt", "alpha\nbeta\n");
    EditFileTool other{new_unfenced_world()};
    kernel::ToolContext context{tree.path(), nullptr, async::CancelToken()};
    // The lambda is kept in a named variable because its captures live in the closure object,
    // which must outlive the suspended coroutine. Calling a temporary would leave them dangling.
    auto both = [&]() -> async::Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto first = tool.execute(edit_json("f.txt", "alpha", "ALPHA"), context);
        auto second = other.execute(edit_json(path(), "beta", "BETA"), context);
        // The && operator runs both tasks concurrently and resumes once both have finished;
        // awaiting them one after the other would not test the lock.
        auto [a, b] = co_await (std::move(first) && std::move(second));
        EXPECT_FALSE(a.is_error) << a.output;
        EXPECT_FALSE(b.is_error) << b.output;
    };
    auto task = both();
    runtime.block_on(std::move(task));
    EXPECT_EQ(tree.read("f.txt"), "ALPHA\nBETA\n");
}

// A world that lets another program change the file right after the edit read it.
class MeddlingWorld final : public testing::ForwardingWorld {
public:
    MeddlingWorld(world::WorldPtr inner, fs::path victim) : ForwardingWorld(std::move(inner)), victim_(std::move(victim)) {}
    // The bytes are fetched before the file is touched, so the edit works from content that is
    // already stale when it gets it.
    async::Task<world::WorldResult<std::string>> read(fs::path p) const override {
        auto bytes = co_await inner()->read(p);
        // Only the first read meddles, so later reads see a single appended line and the final
        // content is predictable.
        if (!meddled_) {
            meddled_ = true;
            // Writes with stdio directly instead of through the world, as a foreign program would.
            // Closing the file flushes the line before the edit resumes.
            std::FILE* f = std::fopen(victim_.c_str(), "ab");
            std::fputs("appended elsewhere\n", f);
            std::fclose(f);
        }
        co_return bytes;
    }

private:
    fs::path victim_;
    // Mutable because read() is const in the interface it overrides.
    mutable bool meddled_ = false;
};

TEST_F(EditToolTest, ChangeBetweenReadAndCommitIsRefused) {
    tree.file("f.txt", "keep me\n");
    EditFileTool meddled{std::make_shared<MeddlingWorld>(new_unfenced_world(), tree / "f.txt")};
    auto result = call(meddled, edit_json("f.txt", "keep", "lose"));
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, "edit_file: " + path() +
                                 " changed after it was read. The file was NOT modified. Re-read it and retry the edit "
                                 "against the current content.");
    // The appended line survives and "keep" is still there: the refusal neither overwrote the
    // other program's change nor applied part of the edit.
    EXPECT_EQ(tree.read("f.txt"), "keep me\nappended elsewhere\n");
}

TEST_F(EditToolTest, LongDiffsAreCut) {
    std::string before, after;
    for (int i = 0; i < 100; ++i) {
        before += "old " + std::to_string(i) + "\n";
        after += "new " + std::to_string(i) + "\n";
    }
    const std::string diff = edit_file::render_diff(before, after);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(diff.rfind("@@ -1,100 +1,100 @@\n-old 0\n", 0), 0u);
    // The full diff has 201 lines: one hunk header, 100 removals and 100 additions. With 141
    // reported as cut, 60 remain before the marker, which must be the last line with no newline
    // after it.
    EXPECT_EQ(diff.substr(diff.rfind('\n') + 1), "\xE2\x80\xA6 (141 more diff lines)");
    // Both sides lack a final newline, so the removed and the added line each carry their own
    // marker. The context line "a" has its newline and gets none.
    EXPECT_EQ(edit_file::render_diff("a\nb", "a\nc"), "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file");
}

}  // namespace
}  // namespace quorvel::capabilities::tools
