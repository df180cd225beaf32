// The search_replace tool: its checks in order, literal and regex replacement, the glob filter,
// which files count as scanned, and the writes (all after the scan, stopping at the first failure).
#include "capabilities/tools/search_replace_tool.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "capabilities/support/forwarding_world.hpp"
#include "capabilities/tools/search_replace_text.hpp"
#include "capabilities/tools/tool_support.hpp"
#include "capabilities/world/local_world.hpp"

namespace quorvel::capabilities::tools {
namespace {

namespace fs = std::filesystem;
using SrJson = nlohmann::json;

// The local disk, except that the third write fails; it records the paths it was asked to write.
class WriteFailingWorld final : public testing::ForwardingWorld {
public:
    using ForwardingWorld::ForwardingWorld;
    // Mutable because write() is const. Each path asked for is recorded, the refused one included,
    // so the tests can take the walk order from here.
    mutable std::vector<fs::path> writes;
    async::Task<world::WorldResult<void>> write(fs::path p, std::string bytes) const override {
        // Recording comes before the count, so size 3 means this very call is the third, and
        // writes[2] names the file that failed. The path is copied here because the forwarding
        // call below moves it away.
        writes.push_back(p);
        if (writes.size() == 3) return refuse();
        return inner()->write(std::move(p), std::move(bytes));
    }

private:
    // Kept as a coroutine of its own: a co_return inside write() would turn write() into a
    // coroutine, and its plain return of the inner task would no longer compile.
    static async::Task<world::WorldResult<void>> refuse() {
        co_return world::WorldError{world::WorldErrorKind::Io, "disk full (os error 28)"};
    }
};

// The local disk, logging reads and writes by file name; right after the first read of `victim`
// another program appends to it.
class ScanMeddlingWorld final : public testing::ForwardingWorld {
public:
    // The victim is compared with the path given to read() by plain path equality, so it has to be
    // spelled the way the tool spells it.
    ScanMeddlingWorld(world::WorldPtr inner, fs::path victim) : ForwardingWorld(std::move(inner)), victim_(std::move(victim)) {}
    mutable std::vector<std::string> log;
    // The content is fetched before the append, so the caller gets the old bytes while the disk
    // already holds the longer file. Only a second read can notice the change.
    async::Task<world::WorldResult<std::string>> read(fs::path p) const override {
        log.push_back("read " + p.filename().string());
        auto bytes = co_await inner()->read(p);
        // The flag limits this to one append. Without it the second read would append again, and
        // b.txt would end with two extra lines instead of one.
        if (p == victim_ && !meddled_) {
            meddled_ = true;
            // The stream is a temporary, so it is flushed and closed at the end of this statement,
            // before the bytes are handed back.
            std::ofstream(victim_, std::ios::app) << "appended elsewhere\n";
        }
        co_return bytes;
    }
    // Logged before forwarding, so an entry stands for an attempted write, whatever its outcome.
    async::Task<world::WorldResult<void>> write(fs::path p, std::string bytes) const override {
        log.push_back("write " + p.filename().string());
        return inner()->write(std::move(p), std::move(bytes));
    }

private:
    fs::path victim_;
    mutable bool meddled_ = false;
};

// Googletest builds a new fixture for each test, so every test starts with its own harness. Within
// one test the tree is shared, and later calls see what earlier ones wrote.
class SearchReplaceTest : public ::testing::Test {
protected:
    testing::ToolHarness h;
    // Must stay below h, since members are initialised in declaration order and this one reads the
    // harness's tree.
    std::string root = h.tree.path().string();

    // Builds a new tool for each call, so nothing held in a tool object carries over between
    // calls. Tests that need their own cancel token bypass this helper and run execute() with a
    // context they make themselves.
    kernel::ToolResult call(const SrJson& args, world::WorldPtr world = world::LocalWorld::unfenced()) {
        SearchReplaceTool tool(config::ProductDirs{}, std::move(world));
        return h.call(tool, args.dump());
    }
};

// Several cases break more than one rule at once, and the message that comes back shows which
// check ran first.
TEST_F(SearchReplaceTest, ChecksRunInTheirFixedOrder) {
    h.tree.file("a.txt", "alpha\n");
    struct Case {
        SrJson args;
        std::string text;
    };
    // The third case has both a missing directory and a bad regex and reports the directory. The
    // fourth has a bad regex and a bad glob and reports the regex. The order pinned here is
    // therefore arguments, empty search, directory, regex, glob.
    const std::vector<Case> cases{
        {{{"search", "a"}}, "search_replace: invalid arguments: missing field `replace`. Expected {\"search\":..., \"replace\":...}."},
        {{{"search", ""}, {"replace", "x"}, {"regex", true}},
         "search_replace: search is empty — an empty pattern would corrupt every file."},
        {{{"search", "("}, {"replace", "x"}, {"regex", true}, {"path", "gone"}},
         "search_replace: directory not found: " + root + "/gone"},
        {{{"search", "("}, {"replace", "x"}, {"regex", true}, {"glob", "["}},
         "search_replace: invalid regex '(': missing ): ("},
        {{{"search", "a"}, {"replace", "x"}, {"glob", "src\\[a"}},
         "search_replace: invalid glob 'src\\[a': unclosed character class; missing ']'"},
    };
    for (const Case& c : cases) {
        const auto result = call(c.args);
        EXPECT_TRUE(result.is_error) << c.args.dump();
        EXPECT_EQ(result.output, c.text);
    }
    // The last case searches for "a", so if a refused call went on to replace, "alpha" would
    // become "xlphx".
    EXPECT_EQ(h.tree.read("a.txt"), "alpha\n");
}

TEST_F(SearchReplaceTest, LiteralSearchesFollowTheFilesLineEndings) {
    h.tree.file("crlf.txt", "one\r\ntwo\r\nthree\r\n");
    h.tree.file("lf.txt", "one\ntwo\nthree\n");
    // A search typed with \n also has to match the \r\n file, and the line break in the
    // replacement is then written as \r\n there. In lf.txt both stay \n.
    const auto lf_search = call({{"search", "one\ntwo"}, {"replace", "1\n2"}});
    EXPECT_FALSE(lf_search.is_error);
    EXPECT_EQ(h.tree.read("crlf.txt"), "1\r\n2\r\nthree\r\n");
    EXPECT_EQ(h.tree.read("lf.txt"), "1\n2\nthree\n");
    // The summary quotes search and replacement as the caller typed them, not as adapted to each
    // file.
    EXPECT_EQ(lf_search.output, "Replaced 'one\ntwo' → '1\n2': 2 replacements across 2 files.\n  " + root +
                                    "/crlf.txt (1 replacements)\n  " + root + "/lf.txt (1 replacements)");

    // The other direction, working on the result of the first call: a \r\n search finds "2\nthree"
    // in lf.txt, and the replacement goes in there as "2\n3", with no stray \r.
    const auto crlf_search = call({{"search", "2\r\nthree"}, {"replace", "2\r\n3"}});
    EXPECT_EQ(crlf_search.output.substr(0, crlf_search.output.find(':')), "Replaced '2\r\nthree' → '2\r\n3'");
    EXPECT_EQ(h.tree.read("crlf.txt"), "1\r\n2\r\n3\r\n");
    EXPECT_EQ(h.tree.read("lf.txt"), "1\n2\n3\n");
    // Regular expressions get no such help.
    EXPECT_EQ(call({{"search", "3\n"}, {"replace", "x"}, {"regex", true}, {"glob", "crlf.txt"}}).output,
              "No matches for '3\n' in " + root + " (1 files scanned).");
}

TEST(SearchReplaceText, GroupReferencesAndEmptyMatches) {
    struct Case {
        std::string pattern, replace, text;
        // No value means nothing was replaced, which differs from an empty result. Empty matches
        // are passed over: x* on "axxb" replaces only "xx" and gives "a-b" with count 1, while x*
        // on "abc" and ^ on "line" match only empty text and give no value.
        std::optional<std::string> result;
        std::uint64_t count;
    };
    // A group name runs as far as it can: "$1x" asks for a group called 1x, which does not exist
    // and yields nothing, so "ab ab" becomes a single space. "${1}x" ends the name at the brace.
    // Groups that are unknown or took no part in the match become empty, "$$" gives one dollar
    // sign, and an unclosed "${" stays as it is.
    const std::vector<Case> cases{
        {"(a)(b)", "$1x", "ab ab", " ", 2},
        {"(a)(b)", "${1}x", "ab ab", "ax ax", 2},
        {"(a)(b)", "$2$1$$", "ab", "ba$", 1},
        {"(?P<word>w+)", "<$word>", "ww w", "<ww> <w>", 2},
        {"(?P<word>w+)", "<${word}s>", "w", "<ws>", 1},
        {"(a)|(b)", "[$2]", "ab", "[][b]", 2},
        {"a", "$9 $nope ${", "a", "  ${", 1},
        {"x*", "-", "axxb", "a-b", 1},
        {"x*", "-", "abc", std::nullopt, 0},
        {"^", "> ", "line", std::nullopt, 0},
        {"é", "e", "café é", "cafe e", 2},
    };
    for (const Case& c : cases) {
        const re2::RE2 regex(c.pattern);
        ASSERT_TRUE(regex.ok()) << c.pattern;
        const auto replaced = replace_regex(c.text, regex, c.replace);
        ASSERT_EQ(replaced.has_value(), c.result.has_value()) << c.pattern << " / " << c.replace;
        // Both sides agree that there is no result, so the count of 0 in those rows is not
        // compared with anything.
        if (!replaced) continue;
        EXPECT_EQ(replaced->text, *c.result) << c.pattern << " / " << c.replace;
        EXPECT_EQ(replaced->count, c.count) << c.pattern;
    }
    EXPECT_EQ(replace_literal("a  b", "  ", "_")->text, "a_b");
    EXPECT_EQ(replace_literal("abab", "aba", "x")->count, 1u);
    // The search is fitted to the line endings of the text: "\r\n" matches the lone "\n" here. The
    // next check shows that this does not excuse other differences, as "z" is still missing.
    EXPECT_EQ(replace_literal("x\n", "\r\n", "y")->text, "xy");
    EXPECT_EQ(replace_literal("x\n", "z\r\n", "y"), std::nullopt);
}

TEST_F(SearchReplaceTest, TheGlobPicksFilesByNameOrByPath) {
    struct Case {
        std::string glob;
        std::vector<std::string> changed;
        int scanned;
    };
    // A glob without a slash is matched against the file name at any depth, so "*.rs" finds
    // src/a/b.rs as well as top.rs. With a slash it is matched against the path, and there a
    // single * also crosses directories. A backslash counts as a slash.
    const std::vector<Case> cases{
        {"*.rs", {"src/a/b.rs", "top.rs"}, 2},
        {"src/*.rs", {"src/a/b.rs"}, 1},
        {"src\\*.rs", {"src/a/b.rs"}, 1},
        {"src/**/*.ts", {"src/a/c.ts"}, 1},
        {"*.{rs,ts}", {"src/a/b.rs", "src/a/c.ts", "top.rs"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.glob);
        // All four files are put back to "old" for each glob, because the previous round rewrote
        // some of them.
        for (const char* file : {"src/a/b.rs", "src/a/c.ts", "top.rs", "docs/readme.md"}) h.tree.file(file, "old\n");
        const auto result = call({{"search", "old"}, {"replace", "new"}, {"glob", c.glob}});
        EXPECT_FALSE(result.is_error) << result.output;
        std::vector<std::string> changed;
        for (const char* file : {"src/a/b.rs", "src/a/c.ts", "top.rs", "docs/readme.md"})
            if (h.tree.read(file) == "new\n") changed.push_back(file);
        std::sort(changed.begin(), changed.end());
        EXPECT_EQ(changed, c.changed);
        // Every file holds "old" once, so the same number serves as replacement count and as file
        // count.
        EXPECT_TRUE(result.output.starts_with("Replaced 'old' → 'new': " + std::to_string(c.scanned) +
                                              " replacements across " + std::to_string(c.scanned) + " files."))
            << result.output;
    }
    EXPECT_EQ(call({{"search", "old"}, {"replace", "new"}, {"glob", "*.java"}}).output,
              "No matches for 'old' in " + root + " (0 files scanned).");
}

TEST_F(SearchReplaceTest, OnlyReadableTextCountsAndUnchangedFilesAreNotWritten) {
    h.tree.file("a.txt", "name name\n");
    // The length is given because a plain literal would end at the NUL: four letters, the NUL and
    // two bytes make 7.
    h.tree.file("binary.bin", std::string("name\0\xff\xfe", 7));
    // A lone \xe9 before a newline is not valid UTF-8, so this file is skipped although it
    // contains the searched word.
    h.tree.file("latin1.txt", "name caf\xe9\n");
    h.tree.file("node_modules/dep/x.txt", "name\n");
    h.tree.file(".quorvel/state.txt", "name\n");
    h.tree.file("single/one.txt", "name\n");
    const std::string skipped = "\nSkipped as unreadable or not UTF-8 text (2 files):\n  " + root + "/binary.bin\n  " +
                                root + "/latin1.txt";
    // Replacing a word with itself leaves the content equal, which is reported as no match. The 2
    // scanned files are a.txt and single/one.txt; node_modules and .quorvel appear neither in the
    // count nor in the skipped list.
    EXPECT_EQ(call({{"search", "name"}, {"replace", "name"}}).output,
              "No matches for 'name' in " + root + " (2 files scanned)." + skipped);
    // The path may name a single file. The unreadable files elsewhere in the tree are then not
    // mentioned.
    const auto file_only = call({{"search", "name"}, {"replace", "id"}, {"path", "single/one.txt"}});
    EXPECT_EQ(file_only.output, "Replaced 'name' → 'id': 1 replacements across 1 files.\n  " + root + "/single/one.txt (1 replacements)");
    // Arguments may also come as an array by position, with null for those left out.
    // single/one.txt already reads "id" after the previous call, so only the two words in a.txt
    // remain.
    const auto all = call(SrJson::array({"name", "id", nullptr, nullptr, nullptr}));
    EXPECT_EQ(all.output,
              "Replaced 'name' → 'id': 2 replacements across 1 files.\n  " + root + "/a.txt (2 replacements)" + skipped);
    EXPECT_EQ(h.tree.read("latin1.txt"), "name caf\xe9\n");
    EXPECT_EQ(h.tree.read("node_modules/dep/x.txt"), "name\n");
    EXPECT_EQ(h.tree.read(".quorvel/state.txt"), "name\n");
}

TEST_F(SearchReplaceTest, AFailedWriteStopsTheRestAndNamesTheFilesAlreadyWritten) {
    for (const char* file : {"1.txt", "2.txt", "3.txt", "4.txt", "5.txt"}) h.tree.file(file, "old\n");
    auto world = std::make_shared<WriteFailingWorld>(world::LocalWorld::unfenced());
    const auto result = call({{"search", "old"}, {"replace", "new"}}, world);
    EXPECT_TRUE(result.is_error);
    // The failed third attempt is the last one: a fourth entry would mean the tool went on after
    // the error. It is an ASSERT because the entries are indexed below.
    ASSERT_EQ(world->writes.size(), 3u);
    // Names come from the recorded writes, so the test does not depend on the order in which the
    // directory is walked.
    EXPECT_EQ(result.output, "search_replace: failed to write " + world->writes[2].string() +
                                 ": disk full (os error 28)\nAlready written, and left so (2 files, 2 replacements):\n  " +
                                 world->writes[0].string() + " (1 replacements)\n  " + world->writes[1].string() +
                                 " (1 replacements)");
    int changed = 0;
    for (const char* file : {"1.txt", "2.txt", "3.txt", "4.txt", "5.txt"}) {
        // The first two recorded paths must hold the new text; the refused file and the two never
        // tried must still hold the old.
        const bool written_before = h.tree / file == world->writes[0] || h.tree / file == world->writes[1];
        EXPECT_EQ(h.tree.read(file), written_before ? "new\n" : "old\n") << file;
        changed += written_before;
    }
    EXPECT_EQ(changed, 2);
}

TEST_F(SearchReplaceTest, EachFileIsWrittenBeforeTheNextIsReadAndOnlyIfNobodyChangedIt) {
    h.tree.file("a.txt", "old\n");
    h.tree.file("b.txt", "old\n");
    h.tree.file("c.txt", "old\n");
    auto world = std::make_shared<ScanMeddlingWorld>(world::LocalWorld::unfenced(), h.tree / "b.txt");
    const auto result = call({{"search", "old"}, {"replace", "new"}}, world);
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(h.tree.read("a.txt"), "new\n");
    EXPECT_EQ(h.tree.read("b.txt"), "old\nappended elsewhere\n");
    EXPECT_EQ(h.tree.read("c.txt"), "new\n");
    // a.txt and c.txt give three entries each (read, read, write) and b.txt gives two, because its
    // second read differs and the write is dropped: 3 + 3 + 2 = 8.
    ASSERT_EQ(world->log.size(), 8u);
    // Whatever the walk order, a changed file is read, read again and written before the next.
    for (std::size_t i = 0; i < world->log.size();) {
        // Each group starts with a read entry, and "read " is five characters long, so the rest is
        // the file name.
        const std::string name = world->log[i].substr(5);
        EXPECT_EQ(world->log[i + 1], "read " + name);
        if (name == "b.txt") {
            i += 2;
            continue;
        }
        EXPECT_EQ(world->log[i + 2], "write " + name);
        i += 3;
    }
    const std::string a = "  " + root + "/a.txt (1 replacements)";
    const std::string c = "  " + root + "/c.txt (1 replacements)";
    // The summary lists files in walk order, which is not fixed, so the expected text takes
    // whichever order the output shows.
    const std::string written = result.output.find(a) < result.output.find(c) ? a + "\n" + c : c + "\n" + a;
    EXPECT_EQ(result.output, "Replaced 'old' → 'new': 2 replacements across 2 files.\n" + written +
                                 "\nNot written because they changed after they were read; run the replacement again "
                                 "for them (1 files):\n  " + root + "/b.txt");
}

TEST_F(SearchReplaceTest, ACancelledCallWritesNothing) {
    h.tree.file("a.txt", "old\n");
    SearchReplaceTool tool(config::ProductDirs{}, world::LocalWorld::unfenced());
    async::CancelToken cancel;
    cancel.cancel();
    kernel::ToolContext context{h.tree.path(), nullptr, cancel};
    const auto result = h.runtime.block_on(tool.execute(R"({"search":"old","replace":"new"})", context));
    EXPECT_TRUE(result.is_error);
    // With nothing written there is no list of files, unlike the message for a call cancelled
    // midway.
    EXPECT_EQ(result.output, "search_replace: cancelled before any file was written.");
    EXPECT_EQ(h.tree.read("a.txt"), "old\n");
}

// The local disk; the call is cancelled as its first write lands.
class CancellingWorld final : public testing::ForwardingWorld {
public:
    CancellingWorld(world::WorldPtr inner, async::CancelToken cancel)
        : ForwardingWorld(std::move(inner)), cancel_(std::move(cancel)) {}
    mutable std::vector<fs::path> writes;
    async::Task<world::WorldResult<void>> write(fs::path p, std::string bytes) const override {
        writes.push_back(p);
        // Cancelled before the write is passed on, and the write still goes through. The tool
        // therefore finds the cancellation only after this file has landed and must report it as
        // written.
        cancel_.cancel();
        return inner()->write(std::move(p), std::move(bytes));
    }

private:
    // A copy of the caller's token. The test relies on copies sharing their state, since the tool
    // watches the one in its context.
    async::CancelToken cancel_;
};

TEST_F(SearchReplaceTest, ACallCancelledMidwayNamesWhatItAlreadyWrote) {
    for (const char* file : {"1.txt", "2.txt", "3.txt"}) h.tree.file(file, "old old\n");
    async::CancelToken cancel;
    auto world = std::make_shared<CancellingWorld>(world::LocalWorld::unfenced(), cancel);
    SearchReplaceTool tool(config::ProductDirs{}, world);
    kernel::ToolContext context{h.tree.path(), nullptr, cancel};
    const auto result = h.runtime.block_on(tool.execute(R"({"search":"old","replace":"new"})", context));
    EXPECT_TRUE(result.is_error);
    ASSERT_EQ(world->writes.size(), 1u);
    // One file but 2 replacements, as each file holds "old old".
    EXPECT_EQ(result.output, "search_replace: cancelled.\nAlready written, and left so (1 files, 2 replacements):\n  " +
                                 world->writes[0].string() + " (2 replacements)");
    int changed = 0;
    for (const char* file : {"1.txt", "2.txt", "3.txt"}) changed += h.tree.read(file) == "new new\n";
    EXPECT_EQ(changed, 1);
}

TEST_F(SearchReplaceTest, ManySkippedFilesAreCountedAndTheFirstFewNamed) {
    for (int i = 0; i < 7; ++i) h.tree.file("latin1/" + std::to_string(i) + ".txt", "caf\xe9\n");
    const auto result = call({{"search", "café"}, {"replace", "cafe"}});
    EXPECT_FALSE(result.is_error);
    const std::string head = "No matches for 'café' in " + root + " (0 files scanned).\n"
                             "Skipped as unreadable or not UTF-8 text (7 files):\n";
    ASSERT_TRUE(result.output.starts_with(head)) << result.output;
    const std::string listed = result.output.substr(head.size());
    // Five names each end in a newline, and the closing line has none, so five newlines mean five
    // names. The other 7 - 5 = 2 files are only counted.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 5) << listed;
    EXPECT_TRUE(listed.ends_with("\n  \xE2\x80\xA6 and 2 more")) << listed;
}

// Links in the searched directory, and where each leads: only a target inside may be written.
TEST_F(SearchReplaceTest, LinksLeadingOutsideTheSearchedDirectoryAreSkippedBeforeAnyWrite) {
    testing::TempTree outside;
    h.tree.file("plain.txt", "old\n");
    h.tree.file("inner/target.txt", "old\n");
    outside.file("secret.txt", "old\n");
    outside.file("dir/deep.txt", "old\n");
    struct Case {
        std::string link;
        fs::path target;
        fs::path watched;  // the file whose content tells whether the call wrote through the link
        std::string after;  // its content afterwards; empty: it must not exist
        bool listed_outside;
    };
    // The relative link is resolved from where it lies, and climbs_out.txt reaches the other tree
    // through "..", which needs both temporary trees to share a parent directory. The linked
    // directory is not entered and the dangling link creates nothing; neither is listed as
    // skipped.
    const std::vector<Case> cases{
        {"to_inside.txt", h.tree / "inner/target.txt", h.tree / "inner/target.txt", "new\n", false},
        {"relative_inside.txt", "inner/target.txt", h.tree / "inner/target.txt", "new\n", false},
        {"to_outside.txt", outside / "secret.txt", outside / "secret.txt", "old\n", true},
        {"climbs_out.txt", fs::path("..") / outside.path().filename() / "secret.txt", outside / "secret.txt", "old\n",
         true},
        {"dir_outside", outside / "dir", outside / "dir/deep.txt", "old\n", false},
        {"dangling.txt", outside / "missing.txt", outside / "missing.txt", "", false},
    };
    for (const Case& c : cases) h.tree.link(c.link, c.target);

    // Both worlds must give the same outcome, so the links have to be left out by the tool itself
    // and not through a write refused by the fence, which would end the call with an error.
    for (const bool attended : {true, false}) {
        SCOPED_TRACE(attended ? "unfenced" : "writes fenced to the tree");
        h.tree.file("plain.txt", "old\n");
        h.tree.file("inner/target.txt", "old\n");
        world::LocalWorld::Settings fenced;
        fenced.root = h.tree.path();
        fenced.writes_only = true;
        const auto result =
            call({{"search", "old"}, {"replace", "new"}},
                 attended ? world::WorldPtr(world::LocalWorld::unfenced()) : std::make_shared<world::LocalWorld>(fenced));
        EXPECT_FALSE(result.is_error) << result.output;
        // Two links and the file itself all lead to inner/target.txt, yet it counts once:
        // plain.txt and the target make 2.
        EXPECT_TRUE(result.output.starts_with("Replaced 'old' → 'new': 2 replacements across 2 files.")) << result.output;
        EXPECT_EQ(h.tree.read("plain.txt"), "new\n");
        const std::string heading = "\nSkipped as links to files outside " + root + " (2 files):";
        const std::size_t note = result.output.find(heading);
        ASSERT_NE(note, std::string::npos) << result.output;
        const std::string skipped = result.output.substr(note + heading.size());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.link);
            if (c.after.empty()) {
                EXPECT_FALSE(fs::exists(c.watched));
            } else {
                EXPECT_EQ(testing::TempTree::slurp(c.watched), c.after);
            }
            // A rewritten file is listed as its path followed by " (" and its count, so this form
            // must not appear for a skipped link.
            if (c.listed_outside)
                EXPECT_EQ(result.output.find(" " + root + "/" + c.link + " ("), std::string::npos) << result.output;
            // The added newline lets the last entry match as a whole line too, and the line breaks
            // on both sides keep one name from matching inside another.
            const bool listed = (skipped + "\n").find("\n  " + root + "/" + c.link + "\n") != std::string::npos;
            EXPECT_EQ(listed, c.listed_outside) << result.output;
        }
    }
}

// A directory named through a link is searched where it lies: its own files are inside it.
TEST_F(SearchReplaceTest, ASearchedDirectoryReachedThroughALinkKeepsItsFiles) {
    testing::TempTree elsewhere;
    elsewhere.file("lib/a.txt", "old\n");
    // The alias points to a file beside it. Its target lies outside the test's own tree but inside
    // the real directory behind "vendor", which is the one that counts.
    elsewhere.link("lib/alias.txt", "a.txt");
    h.tree.link("vendor", elsewhere / "lib");
    const auto result = call({{"search", "old"}, {"replace", "new"}, {"path", "vendor"}});
    EXPECT_FALSE(result.is_error) << result.output;
    EXPECT_EQ(elsewhere.read("lib/a.txt"), "new\n");
    EXPECT_EQ(result.output.find("Skipped"), std::string::npos) << result.output;
}

TEST_F(SearchReplaceTest, ThePermissionKeyNamesTheDirectoryAndGlob) {
    SearchReplaceTool tool(config::ProductDirs{}, std::make_shared<world::LocalWorld>(h.tree.path()));
    EXPECT_EQ(tool.permission_key(R"({"search":"a","replace":"b","path":"src","glob":"*.rs"})"),
              "search_replace " + root + "/src *.rs");
    // Without a path the key names the root followed by "/.", and without a glob it ends there,
    // with no trailing space.
    EXPECT_EQ(tool.permission_key(R"({"search":"a","replace":"b"})"), "search_replace " + root + "/.");
    EXPECT_NE(tool.permission_key(R"({"search":"a","replace":"b","path":"/etc"})"),
              tool.permission_key(R"({"search":"a","replace":"b","path":"src"})"));
}

}  // namespace
}  // namespace quorvel::capabilities::tools
