// The grep tool on a git fixture repository: lines against ripgrep's, smart case, the literal
// fallback, context groups, caps, the file filter and the answer texts.
#include "capabilities/tools/grep_tool.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "capabilities/tools/builtin.hpp"
#include "capabilities/tools/grep_filter.hpp"
#include "support/command_output.hpp"
#include "tool_support.hpp"

namespace quorvel::capabilities::tools {
namespace {

namespace fs = std::filesystem;

// The result lines without group separators, notices and the scan summary.
std::multiset<std::string> item_lines(const std::string& text) {
    // A multiset keeps repeats, so a line reported twice does not compare equal to a line reported
    // once.
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // ripgrep also prints `--` between context groups, so the same filter serves both sides.
        // The "No matches" and "Active filters" lines of an empty answer are not dropped here.
        if (line.empty() || line == "--" || line.rfind("Scan ", 0) == 0 || line.rfind("[Results capped", 0) == 0)
            continue;
        out.insert(line);
    }
    return out;
}

class GrepToolTest : public ::testing::Test {
protected:
    testing::ToolHarness harness;
    std::shared_ptr<GrepTool> tool = new_search_tool<GrepTool>(config::ProductDirs{}, new_unfenced_world());

    void SetUp() override {
        // ripgrep honours .gitignore only inside a git repository by default; without one it would
        // also search gen/out.rs.
        ASSERT_EQ(std::system(("git init -q " + harness.tree.path().string()).c_str()), 0);
        harness.tree.file(".gitignore", "gen/\n");
        harness.tree.file("src/errors.rs", "// error handling\nfn fail() -> Error {\n    ERROR_CODE\n}\n");
        harness.tree.file("src/main.rs", "fn main() {\n    let e = error();\n    println!(\"{}\", e);\n}\n");
        harness.tree.file("src/lib.rs", "pub mod errors;\npub fn f(x: u8) -> u8 { foo(x) }\n");
        // Both lines hold the same word, first with É and then with é, so case handling outside
        // ASCII can be told apart by line number.
        harness.tree.file("src/name.txt", "Élan\n\xC3\xA9lan\n");
        harness.tree.file("gen/out.rs", "error in generated code\n");
        // The two names differ only in case, so the log filter has to work for both spellings.
        // They are separate files only on a case-sensitive file system.
        harness.tree.file("app.log", "error logged\n");
        harness.tree.file("APP.LOG", "error logged loudly\n");
    }

    kernel::ToolResult call(const std::string& arguments) { return harness.call(*tool, arguments); }
};

TEST_F(GrepToolTest, LinesEqualRipgrepsWithTheSameSwitches) {
    if (std::system("rg --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ripgrep is not installed";
    const struct {
        std::string pattern;
        int context;
    } cases[] = {{"error", 0}, {"error", 1}, {"Error", 2}, {"fn \\w+", 0}, {"\\S+lan", 0}, {"x\\)", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " -C " + std::to_string(c.context));
        // `-S` is ripgrep's smart case. The two negative globs copy the tool's habit of leaving
        // logs out of a directory search. The pattern stands in single quotes for the shell, so a
        // case added here must not contain one.
        const std::string rg = "cd '" + harness.tree.path().string() + "' && rg --no-config -n -S -C " +
                               std::to_string(c.context) + " -g '!*.log' -g '!*.LOG' -e '" + c.pattern +
                               "' 2>/dev/null";
        // Building the arguments as JSON escapes the backslash in patterns such as `fn \w+`. The
        // high max_results keeps the match cap from cutting the list, which has far fewer lines.
        nlohmann::ordered_json args{{"pattern", c.pattern}, {"context", c.context}, {"max_results", 10000}};
        const auto result = call(args.dump());
        EXPECT_FALSE(result.is_error) << result.output;
        // The order of files is left out of the comparison, as ripgrep's is not fixed.
        EXPECT_EQ(item_lines(result.output), item_lines(quorvel::testing::command_output(rg)));
    }
}

TEST(GrepSmartCase, OnlyLettersOfTheTextSearchedCount) {
    // Capitals that belong to the syntax do not count: class escapes such as `\S`, the property
    // name in `\p{Lu}`, hex digits in `\x{C9}` and the group name in `(?P<Name>x)`. Capitals
    // inside brackets do count. `\\S` is an escaped backslash followed by a plain S, so that S is
    // searched text and makes the search case-sensitive.
    const struct {
        std::string_view pattern;
        bool insensitive;
    } cases[] = {
        {"error", true},      {"Error", false},    {"\xC3\x89", false},  // É
        {"\xC3\xA9", true},   {"\\S+", true},      {"\\W\\D\\B\\A", true},
        {"\\p{Lu}", true},    {"\\x{C9}x", true},  {"(?P<Name>x)", true},
        {"[A-Z]", false},     {"\\\\S", false},    {"\xC3\x9F", true},  // ß has no uppercase property
    };
    for (const auto& c : cases) EXPECT_EQ(grep::smart_case_insensitive(c.pattern), c.insensitive) << c.pattern;
}

TEST_F(GrepToolTest, SmartCaseAndTheLiteralFallbackThroughTheTool) {
    // A lower-case pattern also finds `Error` and `ERROR_CODE`, while one capital narrows the
    // search to the exact spelling. `foo(` has an unclosed group and is no valid regex, so it is
    // searched as plain text.
    const struct {
        std::string pattern;
        std::multiset<std::string> lines;
    } cases[] = {
        {"error", {"src/errors.rs:1:// error handling", "src/errors.rs:2:fn fail() -> Error {",
                   "src/errors.rs:3:    ERROR_CODE", "src/lib.rs:1:pub mod errors;", "src/main.rs:2:    let e = error();"}},
        {"Error", {"src/errors.rs:2:fn fail() -> Error {"}},
        {"\xC3\x89lan", {"src/name.txt:1:\xC3\x89lan"}},
        {"foo(", {"src/lib.rs:2:pub fn f(x: u8) -> u8 { foo(x) }"}},
    };
    for (const auto& c : cases) {
        // Zero context keeps neighbouring lines out, which would otherwise join the multiset in
        // their `path-line-text` form.
        const auto result = call(nlohmann::ordered_json{{"pattern", c.pattern}, {"context", 0}}.dump());
        EXPECT_FALSE(result.is_error) << result.output;
        EXPECT_EQ(item_lines(result.output), c.lines) << c.pattern;
        // The fallback happens without a note: no fixture line contains this word, so finding it
        // would mean the answer mentions the fallback.
        EXPECT_EQ(result.output.find("literal"), std::string::npos);
    }
}

TEST_F(GrepToolTest, ContextGroupsAndTheMatchCap) {
    harness.tree.file("ctx/a.txt", "hit 1\nb\nc\nhit 4\ne\nf\ng\nh\ni\nhit 10\n");
    const auto grouped = call(R"({"pattern":"hit","path":"ctx","context":2})");
    EXPECT_EQ(grouped.output.substr(0, grouped.output.find("\nScan")),
              "ctx/a.txt:1:hit 1\nctx/a.txt-2-b\nctx/a.txt-3-c\nctx/a.txt:4:hit 4\nctx/a.txt-5-e\nctx/a.txt-6-f\n--\n"
              "ctx/a.txt-8-h\nctx/a.txt-9-i\nctx/a.txt:10:hit 10");
    // Without context no separators are printed, even though the hits are not adjacent.
    const auto bare = call(R"({"pattern":"hit","path":"ctx","context":0})");
    EXPECT_EQ(bare.output.substr(0, bare.output.find("\nScan")), "ctx/a.txt:1:hit 1\nctx/a.txt:4:hit 4\nctx/a.txt:10:hit 10");

    // A limit of 0 is raised to 1, and numbers written as text or as `2.0` are accepted. Reaching
    // the cap adds the notice and turns the summary to "Scan incomplete". With 50000 the three
    // hits stay below the cap, so the scan completes.
    const struct {
        std::string max_results;
        std::string head;
    } caps[] = {
        {"1", "ctx/a.txt:1:hit 1\n\n[Results capped at 1 matches]\nScan incomplete: "},
        {"0", "ctx/a.txt:1:hit 1\n\n[Results capped at 1 matches]\nScan incomplete: "},
        {"\"2\"", "ctx/a.txt:1:hit 1\nctx/a.txt:4:hit 4\n\n[Results capped at 2 matches]\nScan incomplete: "},
        {"2.0", "ctx/a.txt:1:hit 1\nctx/a.txt:4:hit 4\n\n[Results capped at 2 matches]\nScan incomplete: "},
        {"50000", "ctx/a.txt:1:hit 1\nctx/a.txt:4:hit 4\nctx/a.txt:10:hit 10\nScan completed: "},
    };
    for (const auto& c : caps) {
        const auto result = call(R"({"pattern":"hit","path":"ctx","context":0,"max_results":)" + c.max_results + "}");
        EXPECT_EQ(result.output.substr(0, c.head.size()), c.head) << c.max_results;
    }
    // A fraction is refused and not rounded, unlike the whole-valued `2.0` above.
    const auto fractional = call(R"({"pattern":"hit","max_results":2.5})");
    EXPECT_TRUE(fractional.is_error);
    EXPECT_EQ(fractional.output,
              "grep: invalid arguments: fractional value not allowed. Expected {\"pattern\":\"<regex>\"}.");
}

TEST_F(GrepToolTest, FileFilterLeavesOutLogsAndSensitiveFilesOfADirectorySearch) {
    harness.tree.file("keys/.ssh/.env", "TOKEN=error\n");
    harness.tree.file("conf/.env", "TOKEN=error\n");
    // The log names are not in .gitignore, yet turning respect_gitignore off brings them back, so
    // that switch governs the log filter too. include_hidden does not do the same for conf/.env:
    // only naming the file in the call does.
    const struct {
        std::string arguments;
        std::set<std::string> files;
    } cases[] = {
        {R"({"pattern":"logged"})", {}},
        {R"({"pattern":"logged","respect_gitignore":false})", {"app.log", "APP.LOG"}},
        {R"({"pattern":"logged","path":"app.log"})", {"app.log"}},
        {R"({"pattern":"TOKEN","include_hidden":true})", {}},
        {R"({"pattern":"TOKEN","path":"conf/.env"})", {"conf/.env"}},
        // A sensitive location named by the call is searched, but only below it.
        {R"({"pattern":"TOKEN","path":"keys/.ssh","include_hidden":true})", {"keys/.ssh/.env"}},
    };
    for (const auto& c : cases) {
        const auto result = call(c.arguments);
        EXPECT_FALSE(result.is_error) << result.output;
        std::set<std::string> files;
        // The two prefixes belong to empty answers and are not paths. The files found here have
        // one line each, so no context lines occur and the path is the text before the first
        // colon.
        for (const std::string& line : item_lines(result.output))
            if (line.rfind("No matches", 0) != 0 && line.rfind("Active filters", 0) != 0)
                files.insert(line.substr(0, line.find(':')));
        EXPECT_EQ(files, c.files) << c.arguments;
    }
}

TEST_F(GrepToolTest, LongLinesAreCutForShow) {
    // The line is 1 + 9990 + 6 = 9997 characters long, with the match at its very start.
    harness.tree.file("min.js", "x" + std::string(9990, 'a') + "needle");
    const auto result = call(R"({"pattern":"^x","path":"min.js"})");
    // The first 1000 characters are kept, the x and 999 of the a's, followed by an ellipsis, so
    // `needle` no longer shows.
    EXPECT_EQ(result.output.substr(0, result.output.find('\n')),
              "min.js:1:x" + std::string(999, 'a') + "\xE2\x80\xA6");
}

TEST_F(GrepToolTest, EmptyAnswersAndFailures) {
    const std::string root = harness.tree.path().string();
    const auto none = call(R"({"pattern":"absent_word"})");
    EXPECT_FALSE(none.is_error);
    // The four files are those directly under src/. gen/out.rs is ignored, both logs are filtered
    // out, and .gitignore is hidden.
    EXPECT_EQ(none.output.substr(0, none.output.find('\n')),
              "No matches found under the active filters for 'absent_word' in " + root + " (4 files searched)");
    EXPECT_NE(none.output.find("\nScan completed: "), std::string::npos);
    EXPECT_NE(none.output.find("\nActive filters: "), std::string::npos);

    // One entry is too few to reach a file, so the count is 0 and the answer speaks only of the
    // scanned portion.
    auto limited = with_walk_options(*tool, world::WalkOptions{.max_entries = 1});
    const auto partial = harness.call(*limited, R"({"pattern":"absent_word"})");
    EXPECT_EQ(partial.output.substr(0, partial.output.find('\n')),
              "No matches collected in the scanned portion for 'absent_word' in " + root + " (0 files searched)");
    EXPECT_NE(partial.output.find("; entry limit reached."), std::string::npos);

    const struct {
        std::string arguments;
        std::string output;
    } failures[] = {
        {R"({"path":"src"})", "grep: invalid arguments: missing field `pattern`. Expected {\"pattern\":\"<regex>\"}."},
        {R"({"pattern":"x","path":"src/nope.rs"})",
         "grep: path not found: " + root + "/src/nope.rs\nNearest existing directory: " + root +
             "/src \xE2\x80\x94 contains: errors.rs, lib.rs, main.rs, name.txt"},
    };
    for (const auto& c : failures) {
        const auto result = call(c.arguments);
        EXPECT_TRUE(result.is_error) << c.arguments;
        EXPECT_EQ(result.output, c.output);
    }
}

TEST(SensitivePathArgument, AgreesWithTheArgumentTextCheck) {
    config::ProductDirs dirs;
    dirs.user_data_dir = "/home/u/.quorvel";
    const shell::sensitive_path::SensitivePaths policy(dirs);
    // No verdicts are written down, because the test asks only that both checks agree. The quote
    // and the backslash need escaping in JSON, and the other odd names try letter case, a stray
    // apostrophe and non-ASCII text.
    for (const char* path : {"/p/.env", "/p/.env.local", "/p/.env.example", "/p/.envrc", "/p/x.pem", "/p/secrets/a",
                             "/home/u/.quorvel/auth.toml", "/p/src/main.rs", "/p/we\"ird/.env", "/p/\xC3\xA9/.ssh/k",
                             "/p/.ENV", "/p/.env'x", "/p/back\\slash/id_rsa"}) {
        // One side judges the bare path and the other the same path wrapped as argument text. If
        // they differed, one file could get two verdicts.
        EXPECT_EQ(policy.is_sensitive_path_argument(path),
                  policy.is_sensitive(shell::sensitive_path::path_json(path)))
            << path;
    }
}

}  // namespace
}  // namespace quorvel::capabilities::tools
