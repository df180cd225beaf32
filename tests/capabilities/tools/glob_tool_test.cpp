// The glob tool on a git fixture repository: file sets against ripgrep's, the answer texts,
// exact lookups, absolute patterns, caps and refusals.
#include "capabilities/tools/glob_tool.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "base/utf8.hpp"
#include "capabilities/tools/builtin.hpp"
#include "support/command_output.hpp"
#include "tool_support.hpp"

namespace quorvel::capabilities::tools {
namespace {

namespace fs = std::filesystem;

// Sorting lines into a set lets two listings be compared whatever order they came in. That matters
// for ripgrep, whose parallel walk gives no fixed order.
std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.insert(line);
    return out;
}

class GlobToolTest : public ::testing::Test {
protected:
    testing::ToolHarness harness;
    std::shared_ptr<GlobTool> tool = new_search_tool<GlobTool>(config::ProductDirs{}, new_unfenced_world());

    void SetUp() override {
        // By default ripgrep applies .gitignore files only inside a git repository. Without this
        // step its lists would take in ignored/ as well, and the comparison would measure the
        // wrong thing.
        ASSERT_EQ(std::system(("git init -q " + harness.tree.path().string()).c_str()), 0);
        // Two kinds of rule are planted here: a whole directory (ignored/kept.rs) and a file
        // extension (src/notes.tmp). src/.config/hidden.rs matches neither and is left out for its
        // dot directory alone, so the ignore and hidden switches can be tested apart.
        harness.tree.file(".gitignore", "ignored/\n*.tmp\n");
        harness.tree.file("src/main.rs", "fn main() {}\n");
        harness.tree.file("src/lib.rs");
        harness.tree.file("src/bin/tool.rs");
        harness.tree.file("src/notes.tmp");
        harness.tree.file("src/.config/hidden.rs");
        harness.tree.file("ignored/kept.rs");
        harness.tree.file("docs/guide.md");
        harness.tree.file("docs/api/index.md");
        harness.tree.file("Cargo.toml");
        harness.tree.file("README.md");
    }

    kernel::ToolResult call(const std::string& arguments) { return harness.call(*tool, arguments); }

    // The listed paths of a found-files answer.
    std::set<std::string> found(const std::string& arguments) {
        // An error result is recorded as a failure but does not stop the test; the text is still
        // parsed after it.
        const auto result = call(arguments);
        EXPECT_FALSE(result.is_error) << result.output;
        std::set<std::string> out;
        std::istringstream in(result.output);
        std::string line;
        std::getline(in, line);
        // The first line is the heading. An answer without "files found:" yields an empty set, so
        // "nothing matched" compares equal to an empty list from ripgrep. Otherwise paths are read
        // up to the scan summary, or to the end of the text for exact lookups, which have no
        // summary.
        if (line.find("files found:") == std::string::npos) return out;
        while (std::getline(in, line) && line.rfind("Scan ", 0) != 0) out.insert(line);
        return out;
    }
};

TEST_F(GlobToolTest, FileSetsEqualRipgrepsWithTheSameSwitches) {
    // ripgrep is the reference here, so a machine without it skips the test instead of failing it.
    if (std::system("rg --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ripgrep is not installed";
    const struct {
        std::string glob;
        std::string switches;  // the tool's
        std::string rg_flags;  // ripgrep's equivalent
    } cases[] = {
        {"**/*.rs", "", ""},
        {"src/*.rs", "", ""},
        {"src/**/*.rs", "", ""},
        {"**/*.{md,toml}", "", ""},
        {"docs/**", "", ""},
        {"**/*.rs", R"(,"respect_gitignore":false)", "--no-ignore"},
        {"**/*.rs", R"(,"include_hidden":true)", "--hidden"},
        {"src/[lm]*.rs", "", ""},
        {"*.md", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.glob + c.switches);
        // Running from the tree root makes ripgrep print paths relative to it, as the tool does.
        // `--no-config` keeps a user's own settings out, and the `!.git` glob keeps the
        // repository's data out once `--hidden` is given.
        const std::string rg = "cd '" + harness.tree.path().string() + "' && rg --no-config --files " + c.rg_flags +
                               " -g '" + c.glob + "' -g '!.git' 2>/dev/null";
        // For `*.md` ripgrep lists README.md, docs/guide.md and docs/api/index.md; the erase below
        // drops the two with a slash and leaves README.md.
        std::set<std::string> expected = lines_of(quorvel::testing::command_output(rg));
        // ripgrep matches a glob without "/" against the file name at any depth; the tool anchors it.
        if (c.glob.find('/') == std::string::npos)
            std::erase_if(expected, [](const std::string& p) { return p.find('/') != std::string::npos; });
        EXPECT_EQ(found(R"({"pattern":")" + c.glob + "\"" + c.switches + "}"), expected);
    }
}

// Names that are not UTF-8 are found as ripgrep finds them, whatever shape the glob has; the
// answer shows them with replacement characters.
TEST_F(GlobToolTest, NamesThatAreNotUtf8AreFoundAsRipgrepFindsThem) {
    if (std::system("rg --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ripgrep is not installed";
    // None of these bytes form valid UTF-8: 0xE9 opens a longer sequence that the dot breaks off,
    // and 0xFF and 0xFE never occur in UTF-8. src/ok.c is the plain name beside them, which
    // `src/[!o]*.c` has to leave out.
    harness.tree.file("src/\xE9.c");
    harness.tree.file("src/x\xFF.c");
    harness.tree.file("src/ok.c");
    harness.tree.file("inc/\xFF\xFE.h");
    // `?` has to take one such byte as one character: `src/?.c` can match only the 0xE9 name, and
    // `src/x?.c` only the one with 0xFF.
    for (const std::string glob : {"src/*.c", "**/*.{c,h}", "src/?.c", "src/[!o]*.c", "src/x?.c", "inc/*"}) {
        SCOPED_TRACE(glob);
        const std::string rg = "cd '" + harness.tree.path().string() + "' && rg --no-config --files -g '" + glob +
                               "' -g '!.git' 2>/dev/null";
        std::set<std::string> expected;
        // ripgrep prints the raw bytes while the tool's answer carries replacement characters, so
        // its lines are decoded the same way before comparing.
        for (const std::string& line : lines_of(quorvel::testing::command_output(rg)))
            expected.insert(utf8::decode_lossy(line));
        // If ripgrep failed or the glob matched nothing, two empty sets would agree and prove
        // nothing.
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(found(R"({"pattern":")" + glob + "\"}"), expected);
    }
}

TEST_F(GlobToolTest, AnswersListSortedRelativePathsWithTheScanSummary) {
    // .gitignore names neither of these directories, yet their .rs files are missing from the
    // answer, so they are left out by a rule apart from the repository's ignore file.
    harness.tree.file("node_modules/dep/index.rs");
    harness.tree.file("target/debug/build.rs");
    const auto result = call(R"({"pattern":"**/*.rs"})");
    EXPECT_FALSE(result.is_error);
    // The whole text is compared because found() would lose the sort order. The summary counts
    // visited entries, not matches, hence 12 beside three files.
    EXPECT_EQ(result.output,
              "3 files found:\nsrc/bin/tool.rs\nsrc/lib.rs\nsrc/main.rs\n"
              "Scan completed: 12 entries visited; 0 unreadable, restricted or invalid entries skipped. Narrow the "
              "search path if needed.");
}

TEST_F(GlobToolTest, BasesFromThePatternOrThePathArgument) {
    const std::string root = harness.tree.path().string();
    // An absolute pattern names its own base; the path argument is then not used, and files
    // outside the working directory show whole.
    EXPECT_EQ(found(R"({"pattern":")" + root + R"(/src/**/*.rs","path":"docs"})"),
              (std::set<std::string>{"src/bin/tool.rs", "src/lib.rs", "src/main.rs"}));
    // The glob is anchored at the base, so docs/api/index.md is not found. The match is still
    // shown relative to the working directory, not to `path`.
    EXPECT_EQ(found(R"({"pattern":"*.md","path":"docs"})"), std::set<std::string>{"docs/guide.md"});

    testing::TempTree elsewhere;
    elsewhere.file("a/b.txt");
    EXPECT_EQ(found(R"({"pattern":")" + elsewhere.path().string() + R"(/**/*.txt"})"),
              std::set<std::string>{elsewhere.path().string() + "/a/b.txt"});

    // The leading parts without glob characters become the base, and the glob starts at the first
    // part that has one. The `docs` argument plays no role for an absolute pattern.
    const GlobBase split = split_glob_pattern("/repo/src/**/*.rs", "docs", "/work");
    EXPECT_EQ(split.base, fs::path("/repo/src"));
    EXPECT_EQ(split.glob, "**/*.rs");
    // A relative pattern is not split: `src/` stays in the glob, and the base is the working
    // directory joined with the path argument.
    const GlobBase relative = split_glob_pattern("src/**/*.rs", "docs", "/work");
    EXPECT_EQ(relative.base, fs::path("/work/docs"));
    EXPECT_EQ(relative.glob, "src/**/*.rs");
    // With nothing left after the directory, the glob becomes `*` instead of an empty pattern.
    EXPECT_EQ(split_glob_pattern("/repo/", ".", "/work").glob, "*");
}

TEST_F(GlobToolTest, PatternsWithoutGlobCharactersAreExactLookups) {
    EXPECT_EQ(call(R"({"pattern":"src/main.rs"})").output, "1 files found:\nsrc/main.rs");
    // src/bin exists but is a directory, and an exact lookup finds files only. The answer is a
    // hint and not an error, and it names the parent, src.
    const auto dir = call(R"({"pattern":"src/bin"})");
    EXPECT_FALSE(dir.is_error);
    // The hint puts directories before files and does not apply the search filters: the hidden
    // .config/ and the ignored notes.tmp both appear.
    EXPECT_EQ(dir.output, "No files matching \"src/bin\" at the exact path " + harness.tree.path().string() +
                              "/src/bin\nNearest existing directory: " + harness.tree.path().string() +
                              "/src \xE2\x80\x94 contains: .config/, bin/, lib.rs, main.rs, notes.tmp");
}

TEST_F(GlobToolTest, MoreThanAHundredMatchesShowTheFirstHundred) {
    // Counting from 1000 gives each name four digits, so text order equals number order. The files
    // run from f1000 to f1149, and the hundredth is f1099.
    for (int i = 0; i < 150; ++i) harness.tree.file("many/f" + std::to_string(1000 + i) + ".txt");
    const auto result = call(R"({"pattern":"many/*.txt"})");
    // The heading gives the full count of 150, not the number of paths shown.
    EXPECT_EQ(result.output.substr(0, result.output.find('\n')), "150 files found:");
    EXPECT_NE(result.output.find("\nmany/f1099.txt\n[50 more files not shown]\nScan completed: "), std::string::npos);
    EXPECT_EQ(result.output.find("f1100"), std::string::npos);
}

TEST_F(GlobToolTest, EmptyAnswersExplainTheFilters) {
    const auto none = call(R"({"pattern":"**/*.py"})");
    EXPECT_FALSE(none.is_error);
    EXPECT_EQ(none.output.substr(0, none.output.find('\n')), "No files matching \"**/*.py\" under the active filters");
    EXPECT_NE(none.output.find("\nActive filters: respect_gitignore=true, include_hidden=false, follow_symlinks=false."),
              std::string::npos);

    // With room for one entry the walk stops early, so the answer may speak only for the scanned
    // portion and must not say that no file matches.
    auto limited = with_walk_options(*tool, world::WalkOptions{.max_entries = 1});
    const auto partial = harness.call(*limited, R"({"pattern":"**/*.py"})");
    EXPECT_EQ(partial.output.substr(0, partial.output.find('\n')),
              "No matching files collected in the scanned portion for \"**/*.py\"");
    EXPECT_NE(partial.output.find("Scan incomplete: 1 entries visited; 0 unreadable, restricted or invalid entries "
                                  "skipped; entry limit reached."),
              std::string::npos);
}

TEST_F(GlobToolTest, RefusalsAndFailures) {
    const std::string root = harness.tree.path().string();
    // Column 24 is the closing quote of the second `"pattern"` key, where the repeat is noticed.
    // For nope/deeper neither part exists, so the hint climbs to the root. README.md exists but is
    // a file, and it gets the same refusal as a missing directory. The root listing shows
    // .gitignore but not the .git directory that `git init` made.
    const struct {
        std::string arguments;
        std::string output;
    } cases[] = {
        {R"({"path":"src"})", "glob: invalid arguments: missing field `pattern`. Expected {\"pattern\":\"<glob>\"}."},
        {R"({"pattern":"*","pattern":"x"})",
         "glob: invalid arguments: duplicate field `pattern` at line 1 column 24. Expected {\"pattern\":\"<glob>\"}."},
        {R"({"pattern":"*","include_hidden":"yes"})",
         "glob: invalid arguments: invalid type: string \"yes\", expected a boolean. Expected {\"pattern\":\"<glob>\"}."},
        {R"({"pattern":"src/[ab"})", "glob: invalid pattern 'src/[ab': unclosed character class; missing ']'"},
        {R"({"pattern":"*.rs","path":"nope/deeper"})",
         "glob: base directory does not exist: " + root + "/nope/deeper\nNearest existing directory: " + root +
             " \xE2\x80\x94 contains: docs/, ignored/, src/, .gitignore, Cargo.toml, README.md"},
        {R"({"pattern":"*.rs","path":"README.md"})",
         "glob: base directory does not exist: " + root + "/README.md\nNearest existing directory: " + root +
             " \xE2\x80\x94 contains: docs/, ignored/, src/, .gitignore, Cargo.toml, README.md"},
    };
    for (const auto& c : cases) {
        const auto result = call(c.arguments);
        EXPECT_TRUE(result.is_error) << c.arguments;
        EXPECT_EQ(result.output, c.output) << c.arguments;
    }
    // The context is built by hand because its token has to be cancelled before execute() starts.
    kernel::ToolContext cancelled{harness.tree.path(), nullptr, async::CancelToken()};
    cancelled.cancel.cancel();
    EXPECT_EQ(harness.runtime.block_on(tool->execute(R"({"pattern":"*"})", cancelled)).output,
              "glob: cancelled before completion.");
}

}  // namespace
}  // namespace quorvel::capabilities::tools
