// read_file: windows, budgets and continuation notices byte for byte, ranges, directories,
// binary files with their hints, images, missing files and argument errors.
#include "capabilities/tools/read_tool.hpp"

#include <gtest/gtest.h>

#include "capabilities/tools/builtin.hpp"
#include "capabilities/tools/tool_support.hpp"

namespace quorvel::capabilities::tools {
namespace {

// Runs the reading tool on small files built in a scratch tree and compares the whole answer, so
// numbering, notices and error texts are fixed to the byte. The fixture supplies two tools that
// differ only in whether images may be attached, and two generators: one writes a file's plain
// lines, the other writes the numbered lines expected back. Tests put files into the harness's
// tree first, then send raw JSON arguments through its call and check the output, the error flag
// and any images. Budget tests work out their file sizes from the notice text itself, so a changed
// notice wording moves them too.
class ReadToolTest : public ::testing::Test, protected testing::ToolHarness {
protected:
    ReadFileTool tool{new_unfenced_world(), /*allow_images=*/false};
    // The same file is sent to both tools in the image test, so the flag must stay their sole
    // difference.
    ReadFileTool seeing{new_unfenced_world(), /*allow_images=*/true};

    static std::string numbered(std::size_t from, std::size_t to, const std::string& prefix = "line ") {
        std::string out;
        for (std::size_t i = from; i <= to; ++i) out += std::to_string(i) + "\t" + prefix + std::to_string(i) + "\n";
        return out;
    }
    static std::string lines_text(std::size_t count, const std::string& prefix = "line ") {
        std::string out;
        for (std::size_t i = 1; i <= count; ++i) out += prefix + std::to_string(i) + "\n";
        return out;
    }
};

TEST(LocalReadFileTool, FreshUnfencedWorldAndTheImageFlagsDescription) {
    const auto blind = local_read_file_tool(false);
    const auto seeing = local_read_file_tool(true);
    EXPECT_NE(blind->world(), seeing->world());  // each gets a world of its own
    EXPECT_EQ(blind->world()->describe(), "local, unfenced");
    EXPECT_EQ(blind->world()->root(), std::filesystem::current_path());  // works from the process folder
    // The description depends on the image flag alone, so a tool built by hand with the same flag
    // must match it although its world is another one.
    EXPECT_EQ(blind->description(), ReadFileTool(new_unfenced_world(), false).description());
    EXPECT_EQ(seeing->description(), ReadFileTool(new_unfenced_world(), true).description());
    EXPECT_NE(blind->description(), seeing->description());
}

TEST_F(ReadToolTest, SingleWindows) {
    tree.file("k.txt", lines_text(1000));
    tree.file("q.txt", lines_text(250));
    tree.file("empty.txt", "");
    struct Case {
        std::string args;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"file_path":"k.txt"})", numbered(1, 1000)},
        {R"({"file_path":"k.txt","offset":901})", numbered(901, 1000) + "[Showing lines 901-1000 of 1000 (end)]"},
        {R"({"file_path":"q.txt","offset":1})", numbered(1, 250)},
        {R"({"file_path":"k.txt","limit":"10"})",
         numbered(1, 10) + R"([Showing lines 1-10 of 1000. Continue with read_file({"file_path":"k.txt","limit":10,"offset":11})])"},
        {R"({"file_path":"k.txt","offset":2000})", "[no lines in requested range (start=2000, total=1000)]"},
        {R"({"file_path":"empty.txt"})", "[no lines in requested range (start=1, total=0)]"},
        {R"(["k.txt", 0, 2])", numbered(1, 2) + R"([Showing lines 1-2 of 1000. Continue with read_file({"file_path":"k.txt","limit":2,"offset":3})])"},
    };
    for (const Case& c : cases) {
        auto result = call(tool, c.args);
        EXPECT_FALSE(result.is_error) << c.args;
        EXPECT_EQ(result.output, c.expected) << c.args;
    }
}

TEST_F(ReadToolTest, OutputBudgetStopsAtTheNoticeEdgeByteForByte) {
    // Six lines of 2,000 four-byte characters (8,003 bytes each when numbered), then a seventh
    // line sized so that it and its notice end exactly at 51,200 bytes, or one byte beyond; the
    // eighth line is too long to follow either way.
    std::string wide;
    for (int i = 0; i < 2000; ++i) wide += "\xF0\x9F\x98\x80";
    const std::string notice7 =
        R"([Showing lines 1-7 of 8. Continue with read_file({"file_path":"edge.txt","limit":1500,"offset":8})])";
    // Same length as the seven-line notice, 99 bytes, since only single digits differ.
    const std::string notice6 =
        R"([Showing lines 1-6 of 8. Continue with read_file({"file_path":"edge.txt","limit":1500,"offset":7})])";
    // Each numbered line is a digit, a tab, 8,000 bytes of text and a newline: 8,003 bytes, so six
    // take 48,018.
    const std::size_t six = 6 * (2 + wide.size() + 1);
    // 51,200 - 48,018 - 99 - 3 leaves 3,080 bytes for the seventh line's own text.
    const std::size_t fits = 51'200 - six - notice7.size() - 3;  // "7\t" and "\n" around the seventh line
    for (std::size_t extra : {0u, 1u}) {
        std::string seventh(fits + extra, 'a');
        // Swaps pairs of one-byte letters for one two-byte character, so the byte length stays the
        // same while the character count falls from 3,080 to 1,580. A budget counted in characters
        // would then give another answer. The tail stays plain letters, so the extra byte of the
        // second round splits no character.
        for (std::size_t i = 0; i + 1 < seventh.size() && i < 3000; i += 2) seventh.replace(i, 2, "\xC3\xA9");
        std::string text;
        for (int i = 0; i < 6; ++i) text += wide + "\n";
        text += seventh + "\n" + std::string(2000, 'b') + "\n";
        tree.file("edge.txt", text);
        auto result = call(tool, R"({"file_path":"edge.txt"})");
        std::string expected;
        for (int i = 1; i <= 6; ++i) expected += std::to_string(i) + "\t" + wide + "\n";
        if (extra == 0) {
            expected += "7\t" + seventh + "\n" + notice7;
            // Checks the test's own arithmetic: the case must sit exactly on the limit, or it
            // proves nothing about the edge.
            EXPECT_EQ(expected.size(), 51'200u);
        } else {
            expected += notice6;
        }
        EXPECT_EQ(result.output, expected) << "extra " << extra;
    }
}

TEST_F(ReadToolTest, DefaultWindowOfLongLinesEndsWithItsNotice) {
    tree.file("wide.txt", lines_text(3000, std::string(100, 'x')));
    auto result = call(tool, R"({"file_path":"wide.txt"})");
    ASSERT_LE(result.output.size(), 51'200u);
    const std::size_t at = result.output.rfind("[Showing lines 1-");
    ASSERT_NE(at, std::string::npos);
    const std::string notice = result.output.substr(at);
    const std::size_t dash = notice.find('-');
    // The first dash is the one in "1-", and stoul stops at the space after the number.
    const std::size_t last = std::stoul(notice.substr(dash + 1));
    EXPECT_EQ(notice, "[Showing lines 1-" + std::to_string(last) + " of 3000. Continue with read_file({\"file_path\":\"wide.txt\",\"limit\":1500,\"offset\":" +
                          std::to_string(last + 1) + "})]");
    // One more line, with the notice it would carry, would not have fitted.
    const std::string next = std::to_string(last + 1) + "\t" + std::string(100, 'x') + std::to_string(last + 1) + "\n";
    const std::string next_notice = "[Showing lines 1-" + std::to_string(last + 1) +
                                    " of 3000. Continue with read_file({\"file_path\":\"wide.txt\",\"limit\":1500,\"offset\":" +
                                    std::to_string(last + 2) + "})]";
    EXPECT_GT(at + next.size() + next_notice.size(), 51'200u);
}

TEST_F(ReadToolTest, MultiRangeReads) {
    tree.file("m.txt", lines_text(20));
    // Ranges are answered in the order asked, overlaps included. The outer limit of 0, refused in
    // a plain read, is ignored here, and a range's own limit of 0 still gives one line. The bare
    // [3] is an offset without a limit and runs to the end, while offset 30 gets a note in its
    // place without failing the other ranges.
    auto result = call(tool, R"({"file_path":"m.txt","limit":0,"ranges":[{"offset":15,"limit":2},[3],{"offset":30},{"offset":"5","limit":0}]})");
    EXPECT_FALSE(result.is_error);
    std::string three_on = numbered(3, 20);
    EXPECT_EQ(result.output, "[Multi-range read of m.txt (20 lines total).]\n"
                             "\n[Lines 15-16]\n" + numbered(15, 16) +
                             "\n[Lines 3-20]\n" + three_on +
                             "\n[Lines 30-\xE2\x80\xA6 : beyond end of file (20 lines total)]\n"
                             "\n[Lines 5-5]\n" + numbered(5, 5));
}

TEST_F(ReadToolTest, DirectoriesBinariesAndImages) {
    tree.file("d/b.txt");
    tree.file("d/a/x");
    EXPECT_EQ(call(tool, R"({"file_path":"d"})").output,
              "[NOTE: " + (tree / "d").string() + " is a directory. Its contents:]\na/\nb.txt");
    // UTF-16 text has zero bytes: binary, with the generic hint.
    tree.file("w.txt", std::string("\xFF\xFEh\0i\0", 6));
    // The zero bytes outweigh the .txt extension, which alone would let the legacy decoding be
    // tried.
    EXPECT_EQ(call(tool, R"({"file_path":"w.txt"})").output,
              "Binary file (6 bytes), cannot display as text.\n\n[Hint] The file is not UTF-8 and not a recognised "
              "text extension. If it's text in another encoding, ask the user; if it's a packaged format (archive, "
              "installer, media), there is no point reading it as text.");
    // The quote in the name checks that the suggested commands are shell-quoted: it's becomes
    // 'it'\''s'.
    tree.file("it's.docx", std::string("PK\3\4\0\0", 6));
    EXPECT_EQ(call(tool, R"({"file_path":"it's.docx"})").output,
              "Binary file (6 bytes), cannot display as text.\n\n[Recovery] This is a modern Word (.docx) \xE2\x80\x94 a "
              "zip containing XML. Run:\n- bash: `unzip -p 'it'\\''s.docx' word/document.xml | sed 's/<[^>]*>//g'`\n- "
              "or: `pandoc 'it'\\''s.docx' -t plain`");
    // The length is given because the header holds zero bytes, at which a plain C string would
    // end.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    png += std::string(3 << 20, '\0');
    tree.file("pic.PNG", png);
    auto image = call(seeing, R"({"file_path":"pic.PNG"})");
    EXPECT_EQ(image.output, "[Image: pic.PNG (" + std::to_string(png.size()) +
                                " bytes) \xE2\x80\x94 attached below for the vision model]");
    ASSERT_EQ(image.images.size(), 1u);
    EXPECT_EQ(image.images[0].media_type, "image/png");
    // Twelve base64 characters stand for the first nine bytes: the eight-byte PNG signature and
    // one zero.
    EXPECT_EQ(image.images[0].data.substr(0, 12), "iVBORw0KGgoA");
    EXPECT_TRUE(call(tool, R"({"file_path":"pic.PNG"})").images.empty());
    // Now 5 MiB and 16 bytes, too big to attach, so even the tool that allows images falls back to
    // the binary answer; 3 MiB and 16 bytes was still accepted.
    png += std::string(2 << 20, '\0');
    tree.file("big.png", png);
    EXPECT_EQ(call(seeing, R"({"file_path":"big.png"})").output.rfind("Binary file (", 0), 0u);
}

TEST_F(ReadToolTest, LegacyEncodingsDecodeOnlyForTextExtensions) {
    const std::string gbk = "\xC4\xE3\xBA\xC3\n";  // 你好
    tree.file("g.txt", gbk);
    // The upper-case extension checks that the match ignores case.
    tree.file("g.MD", gbk);
    tree.file("g.bin", gbk);
    // A name that is only a dot and a word does not count as having a text extension.
    tree.file(".env", gbk);
    EXPECT_EQ(call(tool, R"({"file_path":"g.txt"})").output, "1\t\xE4\xBD\xA0\xE5\xA5\xBD\n");
    EXPECT_EQ(call(tool, R"({"file_path":"g.MD"})").output, "1\t\xE4\xBD\xA0\xE5\xA5\xBD\n");
    EXPECT_EQ(call(tool, R"({"file_path":"g.bin"})").output.rfind("Binary file (5 bytes)", 0), 0u);
    EXPECT_EQ(call(tool, R"({"file_path":".env"})").output.rfind("Binary file (5 bytes)", 0), 0u);
}

TEST_F(ReadToolTest, ErrorsAreFlagged) {
    tree.file("src/main.rs");
    // This folder exists but must not appear in the listing of the nearest directory.
    tree.dir("src/node_modules");
    tree.dir("src/lib");
    struct Case {
        std::string args;
        std::string expected;
    };
    // The file k.txt is not created in this test, so its case also shows that the limit is checked
    // before the file is looked for. For the missing path, src/foo does not exist either, so the
    // search climbs to src.
    const Case cases[] = {
        {R"({"file_path":"src/foo/bar.rs"})",
         "Error: no such file: src/foo/bar.rs (resolved to " + (tree / "src/foo/bar.rs").string() +
             ")\nNearest existing directory: " + (tree / "src").string() + " \xE2\x80\x94 contains: lib/, main.rs"},
        {R"({"file_path":"k.txt","limit":0})", "read_file: `limit` must be at least 1."},
        {R"({"offset":1})", "read_file: invalid arguments: missing field `file_path`. Expected {\"file_path\": \"<path>\"}."},
        {R"({"file_path":"a","offset":1.5})",
         "read_file: invalid arguments: fractional value not allowed. Expected {\"file_path\": \"<path>\"}."},
    };
    for (const Case& c : cases) {
        auto result = call(tool, c.args);
        EXPECT_TRUE(result.is_error) << c.args;
        EXPECT_EQ(result.output, c.expected) << c.args;
    }
}

}  // namespace
}  // namespace quorvel::capabilities::tools
