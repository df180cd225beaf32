// write_file: created or overwritten, line counts and the shrink warning, files that are not
// UTF-8, and failures.
#include "capabilities/tools/write_tool.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities/tools/builtin.hpp"
#include "capabilities/tools/tool_support.hpp"

namespace quorvel::capabilities::tools {
namespace {

// Feeds JSON arguments to one tool object and checks the reply text exactly, together with what is
// then in the harness's tree. write() builds well-formed arguments; the failure test also sends
// raw JSON to reach the argument check. Relative names go in, while the replies name the path
// joined onto the tree. The tests share no files, because GoogleTest builds a new fixture for each
// one.
class WriteToolTest : public ::testing::Test, protected testing::ToolHarness {
protected:
    WriteFileTool tool{new_unfenced_world()};

    kernel::ToolResult write(const std::string& path, const std::string& content) {
        nlohmann::json args{{"file_path", path}, {"content", content}};
        return call(tool, args.dump());
    }
    static std::string lines(std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += "l\n";
        return out;
    }
};

TEST_F(WriteToolTest, ReportsCreationAndOverwrites) {
    // Joining an empty component leaves a trailing separator, so p + "f.txt" is the full path as
    // the reply prints it.
    const std::string p = (tree / "").string();
    struct Case {
        std::string old_content;  // "-" when the file does not exist
        std::string new_content;
        std::string expected;
    };
    // The rows fix where the warning starts. Going from 20 lines to 1 stays quiet although 95% is
    // gone, so small files are exempt. From 21 lines, 10 is quiet and 9 warns, which fits a strict
    // comparison with the integer half, 21 / 2 = 10. The percentage is 100 minus the truncated
    // share kept: 9 * 100 / 21 = 42, hence 58 and not 57.
    const Case cases[] = {
        {"-", "a\nb", "Created " + p + "f.txt (3 bytes, 2 lines)"},
        {"-", "", "Created " + p + "f.txt (0 bytes, 0 lines)"},
        {lines(100), lines(30),
         "Overwrote " + p + "f.txt (was 100 lines, now 30 lines, -70)\n\xE2\x9A\xA0 WARNING: file shrank by 70%. "
         "Verify no important content was lost."},
        {lines(5), lines(5), "Overwrote " + p + "f.txt (was 5 lines, now 5 lines, +0)"},
        {lines(2), lines(5), "Overwrote " + p + "f.txt (was 2 lines, now 5 lines, +3)"},
        {lines(20), lines(1), "Overwrote " + p + "f.txt (was 20 lines, now 1 lines, -19)"},
        {lines(21), lines(10), "Overwrote " + p + "f.txt (was 21 lines, now 10 lines, -11)"},
        {lines(21), lines(9),
         "Overwrote " + p + "f.txt (was 21 lines, now 9 lines, -12)\n\xE2\x9A\xA0 WARNING: file shrank by 58%. Verify "
         "no important content was lost."},
        // Not UTF-8: still an overwrite, counted on its bytes.
        {"\xC4\xE3\n\xBA\xC3\n", "x\n", "Overwrote " + p + "f.txt (was 2 lines, now 1 lines, -1)"},
    };
    for (const Case& c : cases) {
        // All rows use the same file name, so a file left by the previous row would turn an
        // expected "Created" into "Overwrote".
        std::filesystem::remove(tree / "f.txt");
        if (c.old_content != "-") tree.file("f.txt", c.old_content);
        auto result = write("f.txt", c.new_content);
        EXPECT_FALSE(result.is_error);
        EXPECT_EQ(result.output, c.expected);
        EXPECT_EQ(tree.read("f.txt"), c.new_content);
    }
}

TEST_F(WriteToolTest, CreatesMissingParents) {
    auto result = write("new/deep/a.txt", "x");
    // Text without a final newline still counts as a line: one byte, one line.
    EXPECT_EQ(result.output, "Created " + (tree / "new/deep/a.txt").string() + " (1 bytes, 1 lines)");
    EXPECT_EQ(tree.read("new/deep/a.txt"), "x");
}

TEST_F(WriteToolTest, Failures) {
    tree.dir("adir");
    auto dir = write("adir", "x");
    EXPECT_TRUE(dir.is_error);
    EXPECT_EQ(dir.output, "write_file: failed to write " + (tree / "adir").string() + ": Is a directory (os error 21)");
    // A regular file stands where a directory is needed, so the failure comes from creating the
    // parent and the message names the parent, not the target.
    tree.file("blocker", "x");
    auto parent = write("blocker/a.txt", "x");
    EXPECT_TRUE(parent.is_error);
    // rfind with position 0 tests for a prefix; the system's reason after the colon is left open.
    EXPECT_EQ(parent.output.rfind("write_file: failed to create parent directory " + (tree / "blocker").string() + ": ", 0),
              0u);
    // Bypasses write(), which always supplies both fields.
    auto bad = call(tool, R"({"file_path":"x"})");
    EXPECT_TRUE(bad.is_error);
    EXPECT_EQ(bad.output, "write_file: invalid arguments: missing field `content`. Expected "
                          "{\"file_path\":\"<path>\",\"content\":\"<text>\"}.");
}

}  // namespace
}  // namespace quorvel::capabilities::tools
