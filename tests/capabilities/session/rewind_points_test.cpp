// Rewind point lists as jq reads them back, a failing writer stopping at once, and the points
// with missing trees found from a real git repository's batch-check answer.
#include "capabilities/session/rewind_points.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include "capabilities/session/store_fixture.hpp"

namespace quorvel::capabilities::session {
namespace rewind_points_tests {

using namespace testing;
namespace fs = std::filesystem;

// Runs a command through the shell and returns its standard output, including the final newline,
// which callers must expect or strip. If the pipe cannot be opened the result is empty, just as
// for a command that prints nothing.
std::string shell_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Wraps the list in a complete JSON object, because write_point_list emits only a key and its
// array. The calls follow document order, and the raw text "1" appears as an unquoted number.
std::string ledger(std::span<const RewindPoint> points) {
    std::string out;
    JsonObjectWriter writer([&](std::string_view text) -> Result<void> {
        out.append(text);
        return ok();
    });
    EXPECT_TRUE(writer.begin());
    EXPECT_TRUE(writer.key("version"));
    EXPECT_TRUE(writer.raw("1"));
    EXPECT_TRUE(write_point_list(writer, "points", points));
    EXPECT_TRUE(writer.end());
    return out;
}

TEST(RewindPoints, WrittenListsReadBackByJqUnchanged) {
    // The texts hold quotes, a line break, non-ASCII letters and a backslash, so both escaping and
    // plain UTF-8 output are compared with what jq prints.
    const std::vector<RewindPoint> points{
        {1, 1, "fix the \"parser\"\nplease", std::nullopt, std::nullopt, {}},
        {2, 3, "ünïcode ✓", "aaaa", "bbbb", {{"src/a b.c", 3, 1, false}, {"img/\\logo.png", 0, 0, true}}},
    };
    const std::string written = ledger(points);
    TempDir dir;
    write_plain(dir / "ledger.json", written);
    // jq -c keeps key order: the same bytes come back when the writer is compact and ordered.
    EXPECT_EQ(shell_output("jq -c . " + quote(dir / "ledger.json")), written + "\n");
    // Absent trees are left out of this form altogether, unlike the nulls that encode_ledger
    // writes. keys_unsorted is needed to see the written order, since jq's keys would sort the
    // names.
    EXPECT_EQ(shell_output("jq -c '.points[0] | keys_unsorted' " + quote(dir / "ledger.json")),
              "[\"turn_id\",\"prompt_number\",\"prompt_preview\",\"files\"]\n");
    EXPECT_EQ(shell_output("jq -c '.points[1] | keys_unsorted' " + quote(dir / "ledger.json")),
              "[\"turn_id\",\"prompt_number\",\"prompt_preview\",\"before_tree\",\"after_tree\",\"files\"]\n");
    EXPECT_EQ(ledger({}), R"({"version":1,"points":[]})");
}

TEST(RewindPoints, WriterErrorStopsTheWritingAtOnce) {
    const std::vector<RewindPoint> points(3, RewindPoint{1, 1, "p", std::nullopt, std::nullopt, {}});
    // Each number is the zero-based sink call that fails. With 2, two calls succeed, the third
    // returns the error and the count ends at 3; a higher count would mean that writing went on
    // after the failure.
    for (int fail_at : {0, 1, 2, 4}) {
        int calls = 0;
        JsonObjectWriter writer([&](std::string_view) -> Result<void> {
            if (calls++ == fail_at) return Error("disk full");
            return ok();
        });
        auto written = write_point_list(writer, "points", points);
        ASSERT_FALSE(written) << fail_at;
        EXPECT_EQ(written.error().message(), "disk full");
        EXPECT_EQ(calls, fail_at + 1);
    }
}

TEST(RewindPoints, PointsWithMissingTreesFromGitsAnswer) {
    TempDir repo;
    ASSERT_TRUE(sh("git init -q " + quote(repo.path())));
    const std::string git = "git -C " + quote(repo.path()) + " ";
    // With no input, mktree stores an empty tree and prints its id, which gives an existing object
    // without any commit.
    std::string empty_tree = shell_output(git + "mktree </dev/null");
    std::string file_tree = shell_output("cd " + quote(repo.path()) + " && echo hi > f && git add f && git write-tree");
    // These checks must come before pop_back, which is undefined on an empty string. Removing the
    // trailing newline makes the ids comparable with the ones in git's answer.
    ASSERT_FALSE(empty_tree.empty());
    ASSERT_FALSE(file_tree.empty());
    empty_tree.pop_back();
    file_tree.pop_back();
    const std::string gone1(40, 'a');
    const std::string gone2(40, 'b');

    const std::vector<RewindPoint> points{
        {1, 1, "", empty_tree, file_tree, {}},          // both present
        {2, 2, "", gone2, gone2, {}},                   // the same missing tree twice
        {3, 3, "", std::nullopt, std::nullopt, {}},     // no trees
        {4, 4, "", gone2, gone1, {}},                   // both missing, listed sorted
        {5, 5, "", file_tree, gone1, {}},               // after tree missing
    };
    TempDir scratch;
    write_plain(scratch / "ids", empty_tree + "\n" + file_tree + "\n" + gone1 + "\n" + gone2 + "\n");
    // For an object it cannot find, git prints the id followed by "missing" whatever the format
    // says, so the answer mixes two kinds of line and only the second kind may end up in the set.
    const std::string answer =
        shell_output(git + "cat-file --batch-check='%(objectname) %(objecttype)' < " + quote(scratch / "ids"));
    const std::set<std::string> missing = missing_objects(answer);
    EXPECT_EQ(missing, (std::set<std::string>{gone1, gone2})) << answer;

    // The search moves this span forward past each point it returns, which is what lets the loop
    // end. Points 1 and 3 are skipped, point 2 names its tree once, and point 4 lists gone1 before
    // gone2 although they were stored the other way round.
    std::span<const RewindPoint> cursor(points);
    std::vector<MissingTrees> found;
    while (auto next = next_point_with_missing_trees(cursor, missing)) found.push_back(*next);
    EXPECT_EQ(found, (std::vector<MissingTrees>{{{gone2}, 2}, {{gone1, gone2}, 4}, {{gone1}, 5}}));

    std::span<const RewindPoint> none;
    EXPECT_FALSE(next_point_with_missing_trees(none, missing));
}

}  // namespace rewind_points_tests
}  // namespace quorvel::capabilities::session
