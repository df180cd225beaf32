// World::search: context groups, caps and budgets, binary and UTF-16 files, and match lines equal
// to ripgrep's on the same tree.
#include "capabilities/world/local_world.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <unistd.h>

#include "capabilities/support/temp_tree.hpp"

namespace quorvel::capabilities::world {
namespace {

namespace fs = std::filesystem;

class ContentSearchTest : public ::testing::Test {
protected:
    testing::TempTree tree;
    async::Runtime runtime;

    SearchResult search(const fs::path& base, const std::string& pattern, std::size_t context = 0,
                        std::size_t cap = 1000, bool ci = false, FileSkip skip = {}) {
        SearchRequest request;
        request.pattern = pattern;
        request.context = context;
        request.match_cap = cap;
        request.case_insensitive = ci;
        request.skip_file = std::move(skip);
        auto result = runtime.block_on(LocalWorld::unfenced()->search(base, std::move(request)));
        EXPECT_TRUE(result) << (result ? "" : result.error().message);
        return result ? std::move(*result) : SearchResult{};
    }
};

// "m3:text", "c4:text" and "--" for the items of one file.
std::vector<std::string> shape(const SearchResult& result) {
    std::vector<std::string> out;
    for (const SearchItem& item : result.items) {
        if (item.kind == SearchItemKind::Separator) out.push_back("--");
        else out.push_back((item.kind == SearchItemKind::Match ? "m" : "c") + std::to_string(item.line) + ":" + item.text);
    }
    return out;
}

std::set<std::string> rg_lines(const std::string& args, const fs::path& base);

TEST_F(ContentSearchTest, ContextWindowsMergeAndSeparateGroups) {
    const fs::path file = tree.file("f.txt", "hit 1\nb\nc\nhit 4\ne\nf\ng\nh\nhit 9\nj\n");
    EXPECT_EQ(shape(search(file, "hit")), (std::vector<std::string>{"m1:hit 1", "m4:hit 4", "m9:hit 9"}));
    EXPECT_EQ(shape(search(file, "hit", 2)),
              (std::vector<std::string>{"m1:hit 1", "c2:b", "c3:c", "m4:hit 4", "c5:e", "c6:f", "c7:g", "c8:h",
                                        "m9:hit 9", "c10:j"}));
    const fs::path adjacent = tree.file("g.txt", "a\nhit\nb\nc\nd\nhit\n");
    EXPECT_EQ(shape(search(adjacent, "hit", 1)),
              (std::vector<std::string>{"c1:a", "m2:hit", "c3:b", "--", "c5:d", "m6:hit"}));
}

TEST_F(ContentSearchTest, MatchCapStopsAfterTheFirstLine) {
    tree.file("d/a.txt", "hit\nhit\n");
    tree.file("d/b.txt", "hit\n");
    auto result = search(tree / "d", "hit", 0, 1);
    EXPECT_EQ(result.matches, 1u);
    EXPECT_EQ(result.items.size(), 1u);
    EXPECT_TRUE(result.stats.match_limit_hit);
    EXPECT_FALSE(search(tree / "d", "hit", 0, 10).stats.match_limit_hit);
}

// Files are searched in parallel batches; the answer is still the one a single thread gives in
// walk order, and a search stopped by its cap counts only what it walked up to the stop.
TEST_F(ContentSearchTest, ParallelBatchesAnswerInWalkOrderAndStopWhereOneThreadWould) {
    for (int i = 0; i < 400; ++i) tree.file("many/f" + std::to_string(i) + ".txt", "x\nhit " + std::to_string(i) + "\ny\n");
    auto walked = runtime.block_on(LocalWorld::unfenced()->walk(tree / "many", {}, async::CancelToken(), WalkOptions{}));
    ASSERT_TRUE(walked);
    ASSERT_EQ(walked->files.size(), 400u);

    const SearchResult all = search(tree / "many", "hit", 1);
    ASSERT_EQ(all.matches, 400u);
    std::vector<fs::path> order;
    for (const SearchItem& item : all.items)
        if (item.kind == SearchItemKind::Match) order.push_back(item.path);
    EXPECT_EQ(order, walked->files);
    EXPECT_EQ(all.files_searched, 400u);
    EXPECT_EQ(all.stats.visited, 401u);

    for (const std::size_t cap : {1u, 150u, 255u}) {
        const SearchResult capped = search(tree / "many", "hit", 1, cap);
        EXPECT_EQ(capped.matches, cap);
        EXPECT_EQ(capped.files_searched, cap);
        EXPECT_EQ(capped.stats.visited, cap + 1) << "the base and the files searched";
        EXPECT_TRUE(capped.stats.match_limit_hit);
        ASSERT_FALSE(capped.items.empty());
        EXPECT_EQ(capped.items.back().path, walked->files[cap - 1]);
        EXPECT_EQ(capped.items.back().text, "y") << "the after-context of the last match is kept";
    }
}

// Files with many matches each: the file that passes the cap was searched while the answer still
// had more room, so it is searched again with the room left; the answer is each file's own search
// in walk order, the last one cut at the cap with its after-context.
TEST_F(ContentSearchTest, TheFileThatPassesTheCapGivesOnlyTheRoomLeft) {
    for (int i = 0; i < 40; ++i) {
        std::string text;
        for (int j = 0; j < 10; ++j) text += "hit " + std::to_string(i) + " " + std::to_string(j) + "\nx\n";
        tree.file("dense/f" + std::to_string(i) + ".txt", text);
    }
    auto walked = runtime.block_on(LocalWorld::unfenced()->walk(tree / "dense", {}, async::CancelToken(), WalkOptions{}));
    ASSERT_TRUE(walked);
    for (const std::size_t cap : {5u, 25u, 31u}) {
        SCOPED_TRACE("cap " + std::to_string(cap));
        const SearchResult capped = search(tree / "dense", "hit", 1, cap);
        std::vector<std::string> expected;
        std::size_t left = cap;
        std::size_t files = 0;
        for (const fs::path& file : walked->files) {
            if (left == 0) break;
            const SearchResult alone = search(file, "hit", 1, std::min<std::size_t>(left, 10));
            for (const std::string& item : shape(alone)) expected.push_back(file.filename().string() + " " + item);
            left -= alone.matches;
            ++files;
        }
        std::vector<std::string> ours;
        for (std::size_t i = 0; i < capped.items.size(); ++i)
            ours.push_back(capped.items[i].path.filename().string() + " " + shape(capped)[i]);
        EXPECT_EQ(ours, expected);
        EXPECT_EQ(capped.matches, cap);
        EXPECT_EQ(capped.files_searched, files);
        EXPECT_EQ(capped.stats.visited, files + 1);
    }
}

TEST_F(ContentSearchTest, LongLinesAreCutAtACharacterBoundary) {
    std::string line(3999, 'a');
    line += "\xC3\xA9";  // é straddles the 4,000-byte edge
    line += std::string(6000, 'b');
    const fs::path file = tree.file("long.txt", line + "\r\n");
    auto result = search(file, "a+");
    ASSERT_EQ(result.items.size(), 1u);
    EXPECT_EQ(result.items[0].text, std::string(3999, 'a') + "\xE2\x80\xA6");
    const fs::path crlf = tree.file("crlf.txt", "one\r\ntwo\r\n");
    EXPECT_EQ(shape(search(crlf, "two$|one")), (std::vector<std::string>{"m1:one"}));
}

TEST_F(ContentSearchTest, BinaryAndUtf16Files) {
    const fs::path nul = tree.file("bin.dat", std::string("hit early\nmore\0hit late\n", 24));
    EXPECT_EQ(shape(search(nul, "hit")), (std::vector<std::string>{"m1:hit early"}));
    const fs::path nul_first = tree.file("bin2.dat", std::string("\0hit\n", 5));
    EXPECT_TRUE(search(nul_first, "hit").items.empty());
    // "héllo\nhit" in UTF-16LE with its byte-order mark.
    const std::string utf16("\xFF\xFE" "h\0\xE9\0l\0l\0o\0\n\0h\0i\0t\0", 20);
    const fs::path wide = tree.file("wide.txt", utf16);
    EXPECT_EQ(shape(search(wide, "h.llo|hit")), (std::vector<std::string>{"m1:h\xC3\xA9llo", "m2:hit"}));
}

TEST_F(ContentSearchTest, MatchesAcrossLinesAreTestedOnceALine) {
    // Every line starts a match of the whole text that runs to the file's last "z"; searching
    // the rest of the text again from each line costs the square of the file's size.
    std::string text;
    std::vector<std::string> expected;
    for (int i = 1; i <= 150'000; ++i) {
        const bool alone = i % 50'000 == 0;
        text += alone ? "x line " + std::to_string(i) + " z\n" : "x line " + std::to_string(i) + "\n";
        if (alone) expected.push_back("m" + std::to_string(i) + ":x line " + std::to_string(i) + " z");
    }
    text += "z\n";
    const fs::path file = tree.file("spans.txt", text);
    EXPECT_EQ(shape(search(file, "x[^q]*z")), expected);
}

TEST_F(ContentSearchTest, AHugeSparseFileIsReadOnlyUpToItsFirstNul) {
    // A terabyte that is almost all holes: holding it whole in memory is impossible, and its
    // search ends at the first NUL anyway.
    const fs::path huge = tree.file("disk.img", "hit before the holes\n");
    ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 40), 0);
    tree.file("after.txt", "hit in a small file\n");
    auto result = search(tree.path(), "hit");
    std::vector<std::string> lines;
    for (const SearchItem& item : result.items) lines.push_back(item.path.filename().string() + ":" + item.text);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"after.txt:hit in a small file", "disk.img:hit before the holes"}));
}


// A file of several megabytes is searched a stretch of whole lines at a time. A group that is not
// a plain literal keeps the expression whole-file, so "(?:hit)" searches the same file in one
// piece: items, context windows across stretch ends, caps and the after-context owed past a cap
// must be the same, and the match lines ripgrep's.
TEST_F(ContentSearchTest, BigFilesSearchedInStretchesAnswerAsWholeFiles) {
    std::string text;
    for (int i = 0; text.size() < (std::size_t{7} << 19); ++i) {
        text += "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i * 37 % 300), 'a');
        text += i % 613 == 0 ? " hit\n" : i % 97 == 0 ? "\n\n" : "\n";
    }
    // A line longer than a stretch, with a hit at its end, right after an empty line.
    text += "\n" + std::string(std::size_t{3} << 19, 'x') + " hit\nafter the long line\n";
    for (int i = 0; i < 20; ++i) text += "tail " + std::to_string(i) + (i % 3 == 0 ? " hit\n" : "\n");
    const fs::path big = tree.file("big/big.txt", text + "last hit");
    tree.file("big/small.txt", "a hit\n");
    ASSERT_GT(fs::file_size(big), std::size_t{2} << 20);
    for (const std::size_t context : {0u, 1u, 3u})
        for (const std::size_t cap : {1u, 7u, 9u, 1000u}) {
            SCOPED_TRACE("context " + std::to_string(context) + ", cap " + std::to_string(cap));
            const SearchResult stretches = search(tree / "big", "hit", context, cap);
            const SearchResult whole = search(tree / "big", "(?:hit)", context, cap);
            EXPECT_EQ(shape(stretches), shape(whole));
            EXPECT_EQ(stretches.matches, whole.matches);
            EXPECT_EQ(stretches.stats, whole.stats);
            if (context == 0 && cap == 1000) {
                EXPECT_GT(stretches.matches, 15u);
                std::set<std::string> ours;
                for (const SearchItem& item : stretches.items)
                    ours.insert(item.path.string() + ":" + std::to_string(item.line) + ":" + item.text);
                std::set<std::string> theirs;
                for (const std::string& line : rg_lines("-M 0 -e hit", tree / "big"))
                    if (line.find("xxxx") == std::string::npos) theirs.insert(line);
                std::erase_if(ours, [](const std::string& line) { return line.find("xxxx") != std::string::npos; });
                EXPECT_EQ(ours, theirs);
            }
        }
}

TEST_F(ContentSearchTest, SkippedFilesAreNeitherOpenedNorCounted) {
    tree.file("s/keep.txt", "hit\n");
    tree.file("s/skip.txt", "hit\n");
    auto result = search(tree / "s", "hit", 0, 100, false,
                         [](const fs::path& p) { return p.filename() == "skip.txt"; });
    EXPECT_EQ(result.files_searched, 1u);
    ASSERT_EQ(result.items.size(), 1u);
    EXPECT_EQ(result.items[0].path.filename(), "keep.txt");
}

// The skip filter also sees where a file really is: through a linked base, a linked file, or a
// base given with a trailing "/".
TEST_F(ContentSearchTest, SkipFilterSeesTheResolvedLocationOfEachFile) {
    tree.file("secret/a.txt", "hit\n");
    tree.file("open/plain.txt", "hit\n");
    fs::create_directory_symlink(tree / "secret", tree / "view");
    fs::create_symlink(tree / "secret" / "a.txt", tree / "open" / "note.txt");
    auto in_secret = [](const fs::path& p) { return p.native().find("/secret/") != std::string::npos; };
    auto names = [](const SearchResult& result) {
        std::set<std::string> out;
        for (const SearchItem& item : result.items) out.insert(item.path.filename().string());
        return out;
    };
    EXPECT_TRUE(search(tree / "view", "hit", 0, 100, false, in_secret).items.empty());
    EXPECT_EQ(names(search(tree / "open", "hit", 0, 100, false, in_secret)), (std::set<std::string>{"plain.txt"}));
    EXPECT_EQ(names(search(tree.path().string() + "/open/", "hit", 0, 100, false, in_secret)),
              (std::set<std::string>{"plain.txt"}));
    EXPECT_EQ(names(search(tree / "open", "hit")), (std::set<std::string>{"plain.txt", "note.txt"}));
}

TEST_F(ContentSearchTest, ByteBudgetDropsTheItemThatWouldPassIt) {
    std::string body;
    for (int i = 0; i < 400; ++i) body += std::string(5000, 'x') + "\n";
    const fs::path file = tree.file("big.txt", body);
    auto result = search(file, "x");
    // Each match costs its cut text (4,000 bytes and "…"), its path and 72.
    const std::size_t per_item = std::string(4000, 'x').size() + 3 + file.native().size() + 72;
    EXPECT_EQ(result.items.size(), kSearchByteBudget / per_item);
    EXPECT_TRUE(result.stats.byte_limit_hit);
    EXPECT_FALSE(result.stats.match_limit_hit);
}

TEST_F(ContentSearchTest, InvalidPatternFailsBeforeAnyFileIsRead) {
    tree.file("x.txt", "x");
    SearchRequest request;
    request.pattern = "(";
    auto result = runtime.block_on(LocalWorld::unfenced()->search(tree.path(), request));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, WorldErrorKind::Io);
    EXPECT_EQ(result.error().message, "invalid pattern '(': missing ): (");
    request.pattern = std::string(300, '(') + std::string(300, ')');
    auto deep = runtime.block_on(LocalWorld::unfenced()->search(tree.path(), request));
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().message.find("nesting"), std::string::npos);
}

std::set<std::string> rg_lines(const std::string& args, const fs::path& base) {
    const std::string command = "rg --no-config -n -H --no-heading --color never " + args + " " + base.string();
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    ::pclose(pipe);
    std::set<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        lines.insert(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST_F(ContentSearchTest, MatchLinesEqualRipgrep) {
    tree.file("rg/src/main.rs", "fn main() {\n    let Value = 1;\n    println!(\"{}\", value);\n}\n");
    tree.file("rg/src/lib.rs", "pub fn value() -> u32 { 42 }\n// TODO: values\n\nlast line without newline value");
    tree.file("rg/notes.md", "# Values\n\nsome value here\nVALUE upper\n  indented value  \n");
    tree.file("rg/deep/a/b/c.txt", "x value y\nno match\nvalue\n");
    tree.file("rg/.hidden.txt", "value hidden\n");
    // Matches of the whole text that run across lines: only lines that match alone count.
    tree.file("rg/span.txt", "x one\nx two z\nx three\nq\nx four\nx mid z\nz five\nx six z seven\n");
    tree.file("rg/de.txt", "die Gr\xC3\xB6\xC3\x9F" "e value and value again\nGR\xC3\x96\xC3\x9F" "E\n-> u32 at the end");
    struct Case {
        std::string pattern;
        bool ci;
        std::string rg_args;
    };
    const Case cases[] = {
        {"value", false, "-j1 -e value"},
        {"value", true, "-i -e value"},
        {"^\\s*[a-z]+ value", false, "-e '^\\s*[a-z]+ value'"},
        {"value$", false, "-e 'value$'"},
        {"\\bvalues?\\b", true, "-i -e '\\bvalues?\\b'"},
        {"Gr\xC3\xB6\xC3\x9F" "e", false, "-e 'Gr\xC3\xB6\xC3\x9F" "e'"},
        {"-> u32", false, "-e '-> u32'"},
        {"e value", false, "-j1 -e 'e value'"},
        {"x[^q]*z", false, "-e 'x[^q]*z'"},
        {"\\s+z", false, "-e '\\s+z'"},
    };
    for (const Case& c : cases) {
        auto result = search(tree / "rg", c.pattern, 0, 1000, c.ci);
        std::set<std::string> ours;
        for (const SearchItem& item : result.items)
            ours.insert(item.path.string() + ":" + std::to_string(item.line) + ":" + item.text);
        EXPECT_EQ(ours, rg_lines(c.rg_args, tree / "rg")) << c.pattern;
    }
}

// Case-insensitive plain literals are found by a byte scan rather than the expression engine: the
// lines must stay ripgrep's, with the Kelvin sign and the long s, non-ASCII letters, hits at the
// very start and end of a file, and a hit at the end of a line longer than the first read.
TEST_F(ContentSearchTest, CaselessLiteralLinesEqualRipgrep) {
    tree.file("ci/kelvin.txt", "\xE2\x84\xAA" "ERNEL first\nplain kernel\nKERNEL\nker nel\nhay\xC5\xBF" "tack\n");
    tree.file("ci/cafe.txt", "Caf\xC3\x89 au lait\ncafe au lait\nCAF\xC3\xA9 AU LAIT\nna\xC3\xAFve\nNA\xC3\x8FVE\n");
    tree.file("ci/edges.txt", "Needle at the start\nmiddle\nat the end: nEEDLE");
    tree.file("ci/long.txt", "short\n" + std::string(std::size_t{3} << 19, 'x') + "NEEDLE\nneedle\n");
    tree.file("ci/punct.txt", "a-b\na_b\nA-B-C\nx@y\nx`y\n");
    for (const std::string pattern :
         {"kernel", "haystack", "needle", "caf\xC3\xA9 au lait", "na\xC3\xAFve", "ker", "a-b", "x@y", "e a"}) {
        SCOPED_TRACE(pattern);
        auto result = search(tree / "ci", pattern, 0, 1000, /*ci=*/true);
        std::set<std::string> ours;
        for (const SearchItem& item : result.items) ours.insert(item.path.string() + ":" + std::to_string(item.line));
        std::set<std::string> theirs;
        for (const std::string& line : rg_lines("-i -e '" + pattern + "'", tree / "ci")) {
            const std::size_t file_end = line.find(':');
            theirs.insert(line.substr(0, line.find(':', file_end + 1)));
        }
        EXPECT_EQ(ours, theirs);
        EXPECT_FALSE(ours.empty());
    }
}

}  // namespace

}  // namespace quorvel::capabilities::world
