// A project's search.toml over the configured search settings: merged keys, limits and every refusal.
#include "config/project_search.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/git_repo.hpp"

namespace quorvel::config {
namespace {

// Merges a project's own search.toml over these configured settings and checks the result or the
// exact refusal. Each test makes a scratch project, puts something at the file's path, and calls
// merged(), which reads the disk anew, so one test can rewrite the file and merge again. The
// switches here are the opposite of those written in the test that sets all keys, so a key that
// was not applied shows up.
const SearchToolConfig kConfigured{false, true, false, 12, 777};

// One scratch directory acts as the project root. The file path is derived from it on each call,
// so expected messages have to be built at run time.
struct SearchProject {
    ::quorvel::testing::ScratchDir dir;
    std::filesystem::path file() const { return dir.path() / ".quorvel" / "search.toml"; }
    void write(const std::string& text) const { ::quorvel::testing::write_text(file(), text); }
    Result<SearchToolConfig> merged() const { return project_search_settings(kConfigured, dir.path(), ".quorvel"); }
};

TEST(ProjectSearch, MissingDirectoryOrFileLeavesTheSettings) {
    SearchProject p;
    auto none = p.merged();
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(*none, kConfigured);
    // Now the settings directory exists but the file does not. The empty file written next is the
    // third way to leave the settings unchanged.
    std::filesystem::create_directories(p.file().parent_path());
    EXPECT_EQ(*p.merged(), kConfigured);
    p.write("");
    EXPECT_EQ(*p.merged(), kConfigured);
}

TEST(ProjectSearch, OnlyTheKeysGivenChange) {
    SearchProject p;
    p.write("max_entries = 500\n");
    SearchToolConfig expected = kConfigured;
    expected.max_entries = 500;
    EXPECT_EQ(*p.merged(), expected);

    // Zero and the largest 64-bit value, 2^64 - 1, are both taken as written, with no clamping and
    // no fallback to the configured 12 and 777.
    p.write("respect_gitignore = true\ninclude_hidden = false\nfollow_symlinks = true\n"
            "timeout_secs = 0\nmax_entries = 18446744073709551615\n");
    EXPECT_EQ(*p.merged(), (SearchToolConfig{true, false, true, 0, 18446744073709551615u}));
}

TEST(ProjectSearch, SizeLimitIsInclusive) {
    SearchProject p;
    // The trailing # turns the filler into a TOML comment, so only the size of the file varies.
    // The head is 18 bytes, and the filler of limit - 18 bytes makes the file exactly as long as
    // the limit.
    const std::string head = "timeout_secs = 9\n#";
    p.write(head + std::string(kProjectSearchLimit - head.size(), 'x'));
    auto at_limit = p.merged();
    ASSERT_TRUE(at_limit) << at_limit.error().message();
    EXPECT_EQ(at_limit->timeout_secs, 9u);

    // One byte more than the accepted file, which pins the comparison to the exact boundary.
    p.write(head + std::string(kProjectSearchLimit + 1 - head.size(), 'x'));
    auto over = p.merged();
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "project search config is too large: " + p.file().string());
}

TEST(ProjectSearch, RefusalsNameTheFileOrKey) {
    SearchProject p;
    const std::string type_error = "invalid project search setting type in " + p.file().string();
    struct Case {
        const char* text;
        std::string message;
    };
    // A table header counts as a key of its own, so [search] is refused by the name search and the
    // max_entries under it is not reached. The last case shows that a valid key before an unknown
    // one does not save the file.
    const Case cases[] = {
        {"depth = 3\n", "unknown project search setting: depth"},
        {"[search]\nmax_entries = 1\n", "unknown project search setting: search"},
        {"timeout_secs = \"30\"\n", type_error},
        {"respect_gitignore = \"yes\"\n", type_error},
        {"include_hidden = 1\n", type_error},
        {"max_entries = -1\n", type_error},
        {"timeout_secs = 2.5\n", type_error},
        {"follow_symlinks = { on = true }\n", type_error},
        {"max_entries = 1\nbogus = 2\n", "unknown project search setting: bogus"},
    };
    for (const Case& c : cases) {
        p.write(c.text);
        auto r = p.merged();
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
}

TEST(ProjectSearch, ParseFailuresCarryTheParserMessage) {
    SearchProject p;
    const std::string prefix = "invalid project search config " + p.file().string() + ": ";
    // These are a missing value, a repeated key and a missing key name. The parser's wording is
    // left open: the test asks only for the fixed prefix and some text after it.
    for (const char* text : {"max_entries = \n", "max_entries = 1\nmax_entries = 2\n", "= true\n"}) {
        p.write(text);
        auto r = p.merged();
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
        EXPECT_GT(r.error().message().size(), prefix.size()) << text;
    }
}

// The file can be a link to something else, such as a file of credentials: a parse failure names
// the place but never shows what stands there.
TEST(ProjectSearch, AParseFailureDoesNotQuoteTheFile) {
    SearchProject p;
    ::quorvel::testing::write_text(p.dir.path() / "secrets.env", "max_entries = 1\nAPI_KEY=sk-live-4f9a8b7c6d\n");
    std::filesystem::create_directories(p.file().parent_path());
    std::filesystem::create_symlink(p.dir.path() / "secrets.env", p.file());
    auto r = p.merged();
    ASSERT_FALSE(r);
    const std::string& m = r.error().message();
    EXPECT_EQ(m.rfind("invalid project search config " + p.file().string() + ": TOML parse error at line 2, column ", 0),
              0u)
        << m;
    EXPECT_EQ(m.find("sk-live"), std::string::npos) << m;
    EXPECT_EQ(m.find('\n'), std::string::npos) << "one line: " << m;
}

TEST(ProjectSearch, ADirectoryInItsPlaceIsAReadFailure) {
    SearchProject p;
    // This creates a directory named search.toml, so the path exists but has no contents to read
    // as a file.
    std::filesystem::create_directories(p.file());
    auto r = p.merged();
    ASSERT_FALSE(r);
    const std::string& m = r.error().message();
    EXPECT_EQ(m.rfind("cannot read project search config " + p.file().string(), 0), 0u) << m;
}

// A FIFO (or a link to one) in the file's place is refused at once instead of waiting for a writer;
// a link to a regular file is still read.
TEST(ProjectSearch, OnlyARegularFileIsRead) {
    SearchProject p;
    std::filesystem::create_directories(p.file().parent_path());
    const std::filesystem::path fifo = p.dir.path() / "pipe";
    // Opening a FIFO for reading normally blocks until a writer appears, so a reader that lost its
    // file type check would hang here and not merely fail.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string refused = "cannot read project search config " + p.file().string() + ": not a regular file";

    // The refusal names the path inside the project, not the target of the link.
    std::filesystem::create_symlink(fifo, p.file());
    auto linked = p.merged();
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), refused);

    // Removing a symlink leaves its target alone, and mkfifo needs the name to be free.
    std::filesystem::remove(p.file());
    ASSERT_EQ(::mkfifo(p.file().c_str(), 0600), 0);
    auto direct = p.merged();
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message(), refused);

    std::filesystem::remove(p.file());
    ::quorvel::testing::write_text(p.dir.path() / "real.toml", "max_entries = 5\n");
    std::filesystem::create_symlink(p.dir.path() / "real.toml", p.file());
    auto followed = p.merged();
    ASSERT_TRUE(followed) << followed.error().message();
    EXPECT_EQ(followed->max_entries, 5u);
}

}  // namespace
}  // namespace quorvel::config
