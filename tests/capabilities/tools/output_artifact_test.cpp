// Output artifacts on disk (ids, the artifact folder and its .gitignore) and the tail preview that
// cuts long tool output and points at the saved whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "capabilities/support/temp_tree.hpp"
#include "capabilities/tools/artifact_store.hpp"
#include "capabilities/tools/output_artifact.hpp"

namespace quorvel::capabilities::tools {
namespace {

namespace fs = std::filesystem;
using artifacts::SessionArtifactStore;

// Checks how tool output is saved under an id taken from its own digest, and how a long output is
// then replaced by a marker and its tail. The store tests call the save functions directly and
// look at the folder with entries() and mode_of(), which also catch leftover files and wrong
// permissions. The TailPreview tests go through apply_tail_preview, which decides on the cut,
// saves the whole text and puts the resulting id in the marker. A text that is not cut leaves the
// folder uncreated, and a failed save changes the marker but not the tail.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Uses lstat so that a link reports its own mode, not that of its target. If the call fails, the
// zeroed struct gives mode 0, which fails the comparisons with 0600 and 0700.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(OutputArtifactStore, SavesOnceUnderTheContentsDigestInAPrivateIgnoredFolder) {
    testing::TempTree tree;
    const SessionArtifactStore store{tree / "session/artifacts"};
    auto first = artifacts::store_output_artifact(store, "hello");
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_EQ(*first, "2cf24dba5fb0a30e");  // the leading 8 bytes of SHA-256("hello")
    EXPECT_TRUE(output_artifact::is_artifact_id(*first));
    // The inode must be noted before the second save: replacing the file with a freshly written
    // one would give the name another inode, although id and content stayed the same.
    struct stat before {};
    ASSERT_EQ(::lstat((store.dir / *first).c_str(), &before), 0);
    auto second = artifacts::store_output_artifact(store, "hello");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);
    struct stat after {};
    ASSERT_EQ(::lstat((store.dir / *first).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // not written again
    EXPECT_EQ(entries(store.dir), (std::vector<std::string>{".gitignore", *first}));
    EXPECT_EQ(testing::TempTree::slurp(store.dir / *first), "hello");
    // The pattern `*` makes git ignore everything in the folder, the .gitignore itself included.
    EXPECT_EQ(testing::TempTree::slurp(store.dir / ".gitignore"), "*\n");
    EXPECT_EQ(mode_of(store.dir / *first), 0600u);
    EXPECT_EQ(mode_of(store.dir), 0700u);

    // Empty output is stored like other text: it gets an id and an empty file.
    auto empty = artifacts::store_output_artifact(store, "");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, "e3b0c44298fc1c14");
    EXPECT_EQ(testing::TempTree::slurp(store.dir / *empty), "");
}

TEST(OutputArtifactStore, AnExistingEntryUnderTheIdIsNeverWrittenThrough) {
    testing::TempTree tree;
    const SessionArtifactStore store{tree / "artifacts"};
    tree.file("outside", "untouched");
    // The link sits at the id that "hello" hashes to and points outside the folder, so a save that
    // opened the name for writing would overwrite the outside file. What becomes of the link
    // itself is not checked here.
    tree.link("artifacts/2cf24dba5fb0a30e", tree / "outside");
    auto id = artifacts::store_output_artifact(store, "hello");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(tree.read("outside"), "untouched");
}

TEST(ArtifactDir, KeepsAUsersGitignoreAndRefusesOneThatIsNotAFile) {
    testing::TempTree tree;
    tree.file("own/.gitignore", "# mine\n");
    ASSERT_TRUE(artifacts::ensure_artifact_dir(tree / "own").has_value());
    EXPECT_EQ(tree.read("own/.gitignore"), "# mine\n");

    tree.dir("folder/.gitignore");
    // The link's target holds exactly the text the store writes, so the refusal comes from
    // .gitignore being a link and not from its content.
    tree.file("elsewhere", "*\n");
    tree.link("linked/.gitignore", tree / "elsewhere");
    for (const char* dir : {"folder", "linked"}) {
        auto result = artifacts::ensure_artifact_dir(tree / dir);
        ASSERT_FALSE(result.has_value()) << dir;
        EXPECT_EQ(result.error().kind(), ErrorKind::invalid_input);
        EXPECT_EQ(result.error().message(), "artifact .gitignore must be a regular file");
        // Saving goes through the same check, so a folder with a refused .gitignore takes no
        // artifacts either.
        EXPECT_FALSE(artifacts::store_output_artifact(SessionArtifactStore{tree / dir}, "x").has_value());
    }

    // Missing parent folders are created along the way.
    ASSERT_TRUE(artifacts::ensure_artifact_dir(tree / "a/b/c").has_value());
    EXPECT_EQ(entries(tree / "a/b/c"), std::vector<std::string>{".gitignore"});  // no temporary file left
    // A regular file in the middle of the path makes the folder impossible to create, and that
    // comes back as an error value.
    tree.file("plain", "");
    EXPECT_FALSE(artifacts::ensure_artifact_dir(tree / "plain/sub").has_value());
}

TEST(OutputArtifactId, IsSixteenLowerCaseHexDigits) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The path "../../etc/passwd" is exactly 16 characters long, so a check of the length alone
    // would let it through. The others are wrong by case, by one character too few or too many, or
    // by a letter past f.
    const Case cases[] = {
        {"0123456789abcdef", true}, {"0123456789ABCDEF", false}, {"0123456789abcde", false},
        {"0123456789abcdef0", false}, {"0123456789abcdeg", false}, {"../../etc/passwd", false}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(output_artifact::is_artifact_id(c.text), c.valid) << c.text;
}

TEST(TailStart, KeepsTheLast12288BytesOnACharacterBoundary) {
    // A text of up to 12288 bytes is kept from offset 0; one byte more moves the start to 1.
    EXPECT_EQ(output_artifact::tail_start(std::string(12287, 'a')), 0u);
    EXPECT_EQ(output_artifact::tail_start(std::string(12288, 'a')), 0u);
    EXPECT_EQ(output_artifact::tail_start(std::string(12289, 'a')), 1u);
    // "é" (2 bytes) straddles the cut: the tail starts after it.
    const std::string text = "x\xc3\xa9" + std::string(12287, 'a');
    // The text is 1 + 2 + 12287 = 12290 bytes, so the plain cut falls at 2, the second byte of the
    // character. Moving forward to 3 keeps 12287 bytes; moving back would exceed the limit.
    EXPECT_EQ(output_artifact::tail_start(text), 3u);
}

class TailPreview : public ::testing::Test {
protected:
    static std::string numbered_lines(int count) {
        std::string text;
        for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
        return text;
    }
    kernel::ToolResult preview(const std::string& text, std::size_t lines, std::string_view status, bool failed,
                               std::string_view prefix = "") {
        kernel::ToolResult output;
        output.output = text;
        // Works in place: the text in output is replaced by the preview, and the store is used if
        // something is cut.
        output_artifact::apply_tail_preview(store_, output, lines, status, failed, prefix);
        return output;
    }
    // The cut is the offset of the first byte kept, so the range in the note excludes its end. The
    // text must match the tool's wording exactly, including the closing newline that puts the tail
    // on its own line.
    static std::string marker(std::size_t cut, const std::string& id) {
        return "[quorvel: output truncated — tail preview; earlier bytes 0–" + std::to_string(cut) +
               " omitted. Full captured result saved as artifact " + id + "; read with fetch_output(artifact_id=\"" +
               id + "\", offset=0, limit=65536).]\n";
    }

    testing::TempTree tree_;
    SessionArtifactStore store_{tree_ / "artifacts"};
};

// The status goes on its own line: a newline is added if the text lacks one, and a status already
// at the end is not repeated.
TEST_F(TailPreview, ShortOutputOnlyGainsItsStatus) {
    const std::string text = numbered_lines(100);
    EXPECT_EQ(preview(text, 200, "[exit code 0]", false).output, text + "[exit code 0]");
    EXPECT_EQ(preview("done", 200, "[exit code 0]", false).output, "done\n[exit code 0]");
    EXPECT_EQ(preview("done\n[exit code 0]", 200, "[exit code 0]", false).output, "done\n[exit code 0]");
    EXPECT_FALSE(fs::exists(store_.dir));
}

TEST_F(TailPreview, KeepsTheLastLinesAndSavesTheWhole) {
    const std::string text = numbered_lines(300);
    const std::size_t cut = numbered_lines(100).size();
    const std::string id = artifacts::output_artifact_id(text);
    const kernel::ToolResult out = preview(text, 200, "[exit code 0]", false);
    // Dropping the last newline of the text and adding one before the status leaves a single
    // newline between them.
    EXPECT_EQ(out.output, marker(cut, id) + text.substr(cut, text.size() - cut - 1) + "\n[exit code 0]");
    EXPECT_EQ(testing::TempTree::slurp(store_.dir / id), text);
}

TEST_F(TailPreview, AFailedStatusIsTakenOffBeforeCountingAndPutBackOnce) {
    const std::string text = numbered_lines(300) + "[exit code 2]\n";
    const std::size_t cut = numbered_lines(100).size();
    const kernel::ToolResult out = preview(text, 200, "[exit code 2]", true, "[earlier output dropped — buffer is capped]\n");
    const std::string id = artifacts::output_artifact_id(text);
    EXPECT_EQ(out.output, "[earlier output dropped — buffer is capped]\n" + marker(cut, id) + "line 101\n" +
                              numbered_lines(300).substr(numbered_lines(101).size()) + "[exit code 2]");
    // Without the failed flag the status counts as a line of output.
    const kernel::ToolResult counted = preview(text, 200, "[exit code 2]", false);
    EXPECT_NE(counted.output.find("line 102\n"), std::string::npos);
    EXPECT_EQ(counted.output.find("line 101\n"), std::string::npos);
}

TEST_F(TailPreview, TheByteLimitHoldsWhateverTheLineLimit) {
    struct Case {
        std::size_t length;
        std::size_t lines;
        std::size_t cut;
    };
    // These texts have no newline and so are one line, which leaves the byte limit to decide.
    // 20000 bytes are cut at 7712, and a line limit of 0 gives the same cut.
    const Case cases[] = {{12288, 200, 0}, {12289, 200, 1}, {20000, 200, 20000 - 12288}, {20000, 0, 20000 - 12288}};
    for (const Case& c : cases) {
        const std::string text(c.length, 'x');
        const std::string out = preview(text, c.lines, "[exit code 0]", false).output;
        if (c.cut == 0) {
            EXPECT_EQ(out, text + "\n[exit code 0]");
            continue;
        }
        EXPECT_EQ(out, marker(c.cut, artifacts::output_artifact_id(text)) + text.substr(c.cut) + "\n[exit code 0]")
            << c.length;
    }
}

TEST_F(TailPreview, OutputOverTheCeilingOrAnUnwritableStoreStillGetsAPreview) {
    // 5 MiB is above the 4 MiB ceiling for artifacts, so the text is not saved and the folder is
    // not even created; the tail is still shown.
    const std::string huge(5 * 1024 * 1024, 'y');
    const std::string out = preview(huge, 10, "[process terminated by signal]", true).output;
    EXPECT_TRUE(out.starts_with("[quorvel: output truncated — tail preview; earlier bytes 0–" +
                                std::to_string(huge.size() - 12288) +
                                " omitted. Full captured result unavailable (exceeds 4194304-byte artifact ceiling).]\n"));
    EXPECT_TRUE(out.ends_with(std::string(12288, 'y') + "\n[process terminated by signal]"));
    EXPECT_FALSE(fs::exists(store_.dir));

    tree_.file("artifacts", "a file where the folder should be");
    const std::string broken = preview(numbered_lines(30), 10, "[exit code 0]", false).output;
    EXPECT_TRUE(broken.starts_with("[quorvel: output truncated — tail preview; earlier bytes 0–" +
                                   std::to_string(numbered_lines(20).size()) +
                                   " omitted. Full captured result unavailable (could not be saved).]\nline 21\n"));
}

}  // namespace
}  // namespace quorvel::capabilities::tools
