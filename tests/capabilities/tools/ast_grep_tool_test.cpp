// The ast_grep tool: the command line the program receives, which program is trusted, its
// failures and time limit, the listing, and searches by the real ast-grep.
#include "capabilities/tools/ast_grep_tool.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "capabilities/tools/tool_support.hpp"

namespace quorvel::capabilities::tools {
namespace {

namespace fs = std::filesystem;
using AgJson = nlohmann::json;

// Drives the ast_grep tool mostly through shell scripts that stand in for the program, found by
// way of a PATH the test controls. A call goes from JSON arguments to a command line, then from
// the program's exit code, stdout and stderr to a listing or an error, and the tests check both
// ends of that path. Stub programs and their recordings live outside the project tree, since
// programs inside it must not be run. The listing is also tested without a process, and the last
// test uses the real program from this folder if it is installed.
const fs::path kPeerBin = fs::path(QUORVEL_SOURCE_DIR) / "tests/peers/npm/node_modules/.bin";

// Holds the project tree the tool searches and a separate folder for programs. A test writes its
// stub first and then uses call, which builds a tool whose PATH names just that folder unless
// another is given. An ast-grep installed on the machine is therefore not picked up by accident.
class AstGrepToolTest : public ::testing::Test {
protected:
    testing::ToolHarness h;
    testing::TempTree bin;  // outside the project tree

    // A program in `bin` running `body` as a shell script.
    void program(const std::string& name, const std::string& body) {
        // The file is created without the right to execute, so the chmod that follows is needed
        // before the tool can run it.
        const fs::path path = bin.file(name, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
    }
    // An ast-grep that records its working directory and arguments, prints `out` and exits `code`.
    void recording_ast_grep(const std::string& out, int code = 0, const std::string& err = "") {
        // Each argument goes on its own line, so blanks inside one stay visible. The files are
        // overwritten on every run and show the latest one. Since out and err are pasted between
        // single quotes, they must not contain a single quote themselves.
        program("ast-grep", "pwd > '" + (bin / "cwd").string() + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                (bin / "argv").string() + "'\nprintf '%s' '" + out + "'\nprintf '%s' '" + err +
                                "' >&2\nexit " + std::to_string(code) + "\n");
    }
    kernel::ToolResult call(const AgJson& args, const std::string& path = "", std::chrono::seconds limit = std::chrono::seconds(60)) {
        AstGrepTool tool(AstGrepOptions{EnvSnapshot::from_map({{"PATH", path.empty() ? bin.path().string() : path}}), limit});
        return h.call(tool, args.dump());
    }
    std::string argv() { return bin.read("argv"); }
};

TEST_F(AstGrepToolTest, TheCommandLineCarriesThePatternLanguageAndResolvedPaths) {
    recording_ast_grep("[]");
    const std::string root = h.tree.path().string();
    // This folder really exists with brackets in its name. The row that names it expects a plain
    // path argument, not --globs.
    h.tree.dir("app/[id]");
    const std::string run = "run\n--config\n/dev/null\n--pattern\n";
    struct Case {
        AgJson args;
        std::string argv;
    };
    const std::vector<Case> cases{
        {{{"pattern", " $X.unwrap() "}}, run + " $X.unwrap() \n--json=compact\n" + root + "\n"},
        {{{"pat", "foo($$$)"}, {"paths", AgJson::array({"", "  "})}, {"lang", "  "}},
         run + "foo($$$)\n--json=compact\n" + root + "\n"},
        {{{"pattern", "f()"}, {"paths", {"src", "/abs/x.rs", "app/[id]"}}, {"lang", "rust"}},
         run + "f()\n--json=compact\n--lang\nrust\n" + root + "/src\n/abs/x.rs\n" + root + "/app/[id]\n"},
        {AgJson::array({"g()", AgJson::array({"a"}), nullptr}), run + "g()\n--json=compact\n" + root + "/a\n"},
        // Globs are matched below the working directory, which is what is searched.
        {{{"pattern", "f()"}, {"paths", {"src/**/*.ts", "*.{js,jsx}", "lib/../test/*.ts", root + "/web/*.ts"}}},
         run + "f()\n--json=compact\n--globs\nsrc/**/*.ts\n--globs\n*.{js,jsx}\n--globs\ntest/*.ts\n--globs\nweb/*.ts\n" +
             root + "\n"},
        // A value starting with "-" goes as one `--name=value` argument, never as an option of its own.
        {{{"pattern", "-$X"}, {"paths", {"-gen/*.c"}}, {"lang", "-c"}},
         "run\n--config\n/dev/null\n--pattern=-$X\n--json=compact\n--lang=-c\n--globs=-gen/*.c\n" + root + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto result = call(c.args);
        EXPECT_FALSE(result.is_error) << result.output;
        EXPECT_EQ(argv(), c.argv);
        // The program has to start in the project root, because the relative globs are matched
        // from there.
        EXPECT_EQ(bin.read("cwd"), root + "\n");
    }
}

TEST_F(AstGrepToolTest, GlobsThatCannotBeHonouredAreRefusedBeforeAnyRun) {
    recording_ast_grep("[]");
    const std::string mixed =
        "ast_grep: `paths` mixes globs with files or directories; give globs only (matched below the working "
        "directory, e.g. `src/**/*.ts`) or no globs";
    struct Case {
        std::vector<std::string> paths;
        std::string text;
    };
    // The first row pairs a plain folder with a glob. The other two leave the working directory,
    // one through a leading ".." and one through an absolute path, and their messages repeat the
    // glob as it was given.
    const std::vector<Case> cases{
        {{"src", "src/**/*.ts"}, mixed},
        {{"../elsewhere/*.ts"}, "ast_grep: the glob `../elsewhere/*.ts` lies outside the working directory; give its "
                                "directory instead"},
        {{"/opt/*.ts"}, "ast_grep: the glob `/opt/*.ts` lies outside the working directory; give its directory instead"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paths.front());
        const auto result = call({{"pattern", "f()"}, {"paths", c.paths}});
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(result.output, c.text);
    }
    // The stub writes argv whenever it runs and nothing deletes that file, so one check after the
    // loop covers all rows.
    EXPECT_FALSE(fs::exists(bin / "argv"));
}

TEST_F(AstGrepToolTest, ArgumentsAndOutcomesOfTheProgram) {
    struct Case {
        std::string name;
        std::string script;  // the ast-grep in `bin`; empty: none
        AgJson args;
        std::string text;
        bool is_error;
    };
    const std::string match = R"j([{"file":"a.rs","range":{"start":{"line":4}},"text":"x.unwrap()"}])j";
    // The exit code alone does not decide. Exit 1 with an empty array and a silent stderr means
    // nothing matched, but the same array with a message on stderr is a failure, and so is exit 1
    // without an array. Exit 0 with no output counts as no matches. When the answer is not a JSON
    // array, the error quotes its first line, so "more" does not appear.
    const std::vector<Case> cases{
        {"blank pattern", "exit 0", {{"pattern", "  \t"}}, "ast_grep: `pattern` must be non-empty.", true},
        {"missing pattern", "exit 0", {{"paths", {"a"}}},
         "ast_grep: invalid arguments: missing field `pattern`. Expected {\"pattern\":\"<pat>\"}.", true},
        {"both spellings", "exit 0", {{"pattern", "a"}, {"pat", "b"}},
         "ast_grep: invalid arguments: duplicate field `pattern`. Expected {\"pattern\":\"<pat>\"}.", true},
        {"failure with a message", "echo 'error: bad pattern' >&2; exit 2", {{"pattern", "f("}},
         "ast_grep: search failed: error: bad pattern", true},
        {"failure without a message", "exit 3", {{"pattern", "f"}}, "ast_grep: search failed: `ast-grep` exited with code 3",
         true},
        {"nothing matched: exit 1 and an empty array", "printf '[]\\n'; exit 1", {{"pattern", "f"}},
         "No matches for pattern: f", false},
        {"exit 1 with a reason", "printf '[]'; echo 'ERROR: src/x.ts: No such file or directory (os error 2)' >&2; exit 1",
         {{"pattern", "f"}}, "ast_grep: search failed: ERROR: src/x.ts: No such file or directory (os error 2)", true},
        {"exit 1 without an array", "echo 'oops'; exit 1", {{"pattern", "f"}},
         "ast_grep: search failed: `ast-grep` exited with code 1", true},
        {"empty output", "exit 0", {{"pattern", "f"}}, "No matches for pattern: f", false},
        {"not JSON", "echo 'warning: something'; echo more", {{"pattern", "f"}},
         "ast_grep: search failed: `ast-grep` did not answer with JSON matches: warning: something", true},
        {"JSON but no array", "echo '{\"file\":\"a.rs\"}'", {{"pattern", "f"}},
         "ast_grep: search failed: `ast-grep` did not answer with JSON matches: {\"file\":\"a.rs\"}", true},
        {"a match", "printf '%s' '" + match + "'", {{"pattern", "$X.unwrap()"}}, "a.rs\n  5: x.unwrap()\n\n[1 match(es)]",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(bin / "ast-grep");
        program("ast-grep", c.script + "\n");
        const auto result = call(c.args);
        EXPECT_EQ(result.output, c.text);
        EXPECT_EQ(result.is_error, c.is_error);
    }
}

TEST_F(AstGrepToolTest, AnAnswerTooLongToKeepIsAnErrorNotNoMatches) {
    // Valid JSON whose head the collector drops: what is left does not parse.
    std::string many = "[";
    for (int i = 0; i < 200; ++i)
        many += std::string(i ? "," : "") + R"j({"file":"a.rs","range":{"start":{"line":)j" + std::to_string(i) +
                R"j(}},"text":"x.unwrap()"})j";
    many += "]";
    const fs::path answer = bin.file("answer.json", many);
    program("ast-grep", "cat '" + answer.string() + "'\n");
    // The tool is built directly because call has no parameter for the cap. Half the size of the
    // answer guarantees that part of it is lost.
    AstGrepTool tool(AstGrepOptions{EnvSnapshot::from_map({{"PATH", bin.path().string()}}), std::chrono::seconds(60),
                                    /*output_cap=*/many.size() / 2});
    const auto cut = h.call(tool, R"j({"pattern":"$X.unwrap()"})j");
    EXPECT_TRUE(cut.is_error);
    EXPECT_EQ(cut.output, "ast_grep: too many results to read; narrow the pattern or paths.");
    // The same stub under the default cap is read in full. That shows the error came from the cut
    // and not from the answer, and the listing still stops at 100 of the 200.
    const auto whole = call({{"pattern", "$X.unwrap()"}});
    EXPECT_FALSE(whole.is_error);
    EXPECT_TRUE(whole.output.ends_with("[showing 100 of 200 matches; narrow the pattern or paths]")) << whole.output;
}

TEST_F(AstGrepToolTest, OnlyATrustworthyProgramIsRun) {
    const std::string not_installed =
        "ast_grep: the `ast-grep` binary is not installed (tried `ast-grep`, `sg`). Install it (e.g. `cargo install "
        "ast-grep`, `brew install ast-grep`, or `npm i -g @ast-grep/cli`), or use `grep` for a text search.";
    const AgJson args{{"pattern", "f()"}};
    // Debian's sg is newgrp.
    program("sg", "echo \"$@\" >> '" + (bin / "ran").string() + "'; echo 'Usage: sg group [[-c] command]'\n");
    // A program named sg is first asked for its version, and this one's answer does not mention
    // ast-grep. The tool then reports that nothing is installed instead of searching with it.
    EXPECT_EQ(call(args).output, not_installed);
    // The stub appends its arguments on every run, so this single line proves that it was asked
    // for its version once and never given a search.
    EXPECT_EQ(bin.read("ran"), "--version\n");
    // One planted in the project, reached through a PATH entry inside it or a relative one.
    const fs::path planted = h.tree.file("tools/ast-grep", "#!/bin/sh\ntouch '" + (bin / "planted").string() + "'\n");
    ::chmod(planted.c_str(), 0755);
    // The first entry is the project's tools folder by its full path, the second the same folder
    // by a relative one. Both must be passed over, and the last entry offers just the unsuitable
    // sg, so the answer stays "not installed".
    EXPECT_EQ(call(args, (h.tree / "tools").string() + ":tools:" + bin.path().string()).output, not_installed);
    EXPECT_FALSE(fs::exists(bin / "planted"));

    fs::remove(bin / "sg");
    // This sg names ast-grep in its version answer and is accepted, after which its empty array
    // means no matches. The stubs named ast-grep in the other tests give no such answer and are
    // still used.
    program("sg", "if [ \"$1\" = --version ]; then echo 'ast-grep 0.51.3'; else echo '[]'; fi\n");
    EXPECT_EQ(call(args).output, "No matches for pattern: f()");
}

TEST_F(AstGrepToolTest, ASearchOverTheTimeLimitIsKilledWithItsChildren) {
    // The sleep runs in the background as a child of the script, which saves its process id and
    // waits. Ending the script alone would leave the sleep alive, and that is what the test looks
    // for.
    program("ast-grep", "sleep 300 &\necho $! > '" + (bin / "child").string() + "'\nwait\n");
    const auto result = call({{"pattern", "f"}}, "", std::chrono::seconds(1));
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, "ast_grep: search failed: timed out after 1s");
    const pid_t child = std::stoi(bin.read("child"));
    // On Linux this file starts with the process id, the name in parentheses and a state letter.
    // If the process is gone the file does not open and state stays empty; Z means it was killed
    // but not yet collected by its parent. Either one counts as stopped.
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    EXPECT_TRUE(state.empty() || state == "Z") << "state " << state;
}

TEST(AstGrepListing, GroupsByFileAndStopsAtAHundred) {
    const auto read = ast_grep_matches(
        R"([{"file":"a.rs","range":{"start":{"line":0}},"text":"first\r\nsecond"},)"
        R"({"file":"b.rs","range":{"start":{"line":-1}},"text":"x   "},)"
        R"({"file":"","text":"dropped"},{"text":"no file"},7,)"
        R"({"file":"a.rs","range":{"start":{"line":9}}}])");
    ASSERT_TRUE(read);
    const std::vector<AstGrepMatch>& matches = *read;
    // Line numbers go up by one, so 0 becomes 1 and 9 becomes 10, while -1 also ends as 1. Only
    // the first line of a text is kept, without its line ending or trailing blanks. Entries with
    // an empty or missing file and the bare 7 are dropped, but a missing text is kept as an empty
    // one.
    EXPECT_EQ(matches, (std::vector<AstGrepMatch>{{"a.rs", 1, "first"}, {"b.rs", 1, "x"}, {"a.rs", 10, ""}}));
    // Matches stay in the order they came, and a heading is written whenever the file changes.
    // With b.rs in between, a.rs gets two headings.
    EXPECT_EQ(ast_grep_listing(matches), "a.rs\n  1: first\n\nb.rs\n  1: x\n\na.rs\n  10: \n\n[3 match(es)]");

    std::vector<AstGrepMatch> many;
    for (std::uint64_t i = 1; i <= 150; ++i) many.push_back({"f.rs", i, "m"});
    const std::string at_150 = ast_grep_listing(many);
    // Of 150 matches the first 100 are shown, and the footer gives both numbers. The cut form has
    // one more line break before the footer than the complete one.
    EXPECT_TRUE(at_150.ends_with("  100: m\n\n\n[showing 100 of 150 matches; narrow the pattern or paths]")) << at_150;
    EXPECT_EQ(at_150.find("101: m"), std::string::npos);
    // Exactly 100 is the edge: everything fits, so the footer gives the plain count with no advice
    // to narrow the search.
    many.resize(100);
    EXPECT_TRUE(ast_grep_listing(many).ends_with("  100: m\n\n[100 match(es)]"));
}

TEST_F(AstGrepToolTest, TheRealAstGrepFindsSyntaxNotText) {
    if (!fs::exists(kPeerBin / "ast-grep")) GTEST_SKIP() << "the npm @ast-grep/cli test peer is not installed";
    const std::string root = h.tree.path().string();
    // The file holds two real calls and one inside a comment, which a text search would also find.
    // The second call spans two lines.
    h.tree.file("src/lib.rs", "fn main() {\n    let a = foo.unwrap();\n    // bar.unwrap() in a comment\n"
                               "    let b = bar(1,\n        2).unwrap();\n}\n");
    h.tree.file("src/other.rs", "fn f() { baz.unwrap(); }\n");
    const auto found = call({{"pattern", "$X.unwrap()"}, {"paths", {"src/lib.rs"}}}, kPeerBin.string());
    EXPECT_FALSE(found.is_error) << found.output;
    EXPECT_EQ(found.output, root + "/src/lib.rs\n  2: foo.unwrap()\n  4: bar(1,\n\n[2 match(es)]");
    const auto whole_tree = call({{"pattern", "baz.unwrap()"}}, kPeerBin.string());
    EXPECT_EQ(whole_tree.output, root + "/src/other.rs\n  1: baz.unwrap()\n\n[1 match(es)]");
    const auto none = call({{"pattern", "nothing_here($A)"}, {"lang", "rust"}}, kPeerBin.string());
    EXPECT_FALSE(none.is_error) << none.output;
    EXPECT_EQ(none.output, "No matches for pattern: nothing_here($A)");
    // A checkout's own configuration is never read: this one would stop every search.
    h.tree.file("sgconfig.yml", "ruleDirs: 7\n  bad: [\n");
    h.tree.file("src/deep/more.rs", "fn g() { qux.unwrap(); }\n");
    // The glob needs exactly one folder between src and the file. lib.rs and other.rs sit directly
    // in src, so they stay out although both contain matching calls.
    const auto globbed = call({{"pattern", "$X.unwrap()"}, {"paths", {"src/*/*.rs"}}}, kPeerBin.string());
    EXPECT_FALSE(globbed.is_error) << globbed.output;
    EXPECT_EQ(globbed.output, root + "/src/deep/more.rs\n  1: qux.unwrap()\n\n[1 match(es)]");
    // The program itself rejects the language, and its stderr becomes the tool's error. Just the
    // beginning is compared, because the rest is the program's own wording.
    const auto bad = call({{"pattern", "f()"}, {"lang", "klingon"}}, kPeerBin.string());
    EXPECT_TRUE(bad.is_error);
    EXPECT_TRUE(bad.output.starts_with("ast_grep: search failed: error: invalid value 'klingon'")) << bad.output;
    // A unary minus is a pattern, not an option.
    h.tree.file("src/neg.rs", "fn n(a: i32) -> i32 { -a }\n");
    const auto negated = call({{"pattern", "-$X"}, {"paths", {"src/neg.rs"}}}, kPeerBin.string());
    EXPECT_FALSE(negated.is_error) << negated.output;
    EXPECT_EQ(negated.output, root + "/src/neg.rs\n  1: -a\n\n[1 match(es)]");
}

}  // namespace
}  // namespace quorvel::capabilities::tools
