// The three readers of a Bash line side by side (lenient simple commands, the strict whitelist and
// the structural test), with real bash confirming which lines are syntax errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/shell/composable_commands.hpp"
#include "capabilities/shell/shell_commands.hpp"
#include "capabilities/support/temp_tree.hpp"

namespace quorvel::capabilities::shell::permission_rules {
namespace {

using Commands = std::optional<std::vector<std::string>>;
// Runs a table of Bash lines through the lenient reader, the strict reader and the structural
// test, and asks bash itself whether each line is a syntax error. A row holds the line with its
// expected answers, and one loop compares them, printing the line on a mismatch. The answer of
// grantable_commands has no column, because it follows from two others: the strict result, or
// nothing when the structure is ineligible. An empty optional means a reader refused the line,
// which differs from a list with no commands in it.
const Commands kNothing = std::nullopt;

// The two optional lists keep refusal and emptiness apart: "export A=1" reads leniently as an
// empty list, while the strict reader refuses it.
struct ReaderRow {
    std::string line;
    Commands lenient;  // each simple command as name and arguments joined with spaces
    Commands strict;
    bool ineligible;
    bool syntax_error;
};

// Flattens each parsed command into one string so that rows can be written as plain text; a
// refusal passes through as an empty optional. Only arguments the parser kept appear, so "cc $f"
// comes out as "cc".
Commands lenient_texts(const std::string& line) {
    auto commands = parse_shell_commands(line);
    if (!commands) return std::nullopt;
    std::vector<std::string> out;
    for (const SimpleCommand& c : *commands) {
        std::string text = c.name;
        for (const std::string& a : c.args) text += " " + a;
        out.push_back(text);
    }
    return out;
}

// With -n bash parses the script without running it, so rows such as "rm -rf x" do no harm here.
// Any nonzero status counts as a rejection, including bash failing to start.
bool bash_rejects_syntax(const quorvel::testing::TempTree& dir, const std::string& line) {
    const auto script = dir.file("line.sh", line + "\n");
    return std::system(("bash -n " + script.string() + " 2>/dev/null").c_str()) != 0;
}

// Builds a loop over the values 0 to 64. Its row expects the strict reader to refuse it and the
// structure to be ineligible, although a loop over three literal values passes both.
std::string sixty_five_values() {
    std::string line = "for i in";
    for (int i = 0; i < 65; ++i) line += " " + std::to_string(i);
    return line + "; do make; done";
}

TEST(ShellReaders, EachLineThroughTheThreeReaders) {
    // The empty list of "export A=1" has its type spelled out, since a bare {} would make an empty
    // optional and so mean refusal.
    const ReaderRow rows[] = {
        {"git status  # check", {{"git status"}}, {{"git status"}}, false, false},
        {"git   status", {{"git status"}}, {{"git status"}}, false, false},
        {"echo a#b '#c'", {{"echo a#b '#c'"}}, {{"echo a#b '#c'"}}, false, false},
        {"make\nmake test", {{"make", "make test"}}, {{"make", "make test"}}, false, false},
        {"echo $(rm -rf x)", {{"echo", "rm -rf x"}}, kNothing, false, false},
        {"FOO=1 make", {{"make"}}, kNothing, false, false},
        {"ls > /dev/null 2>&1", {{"ls"}}, {{"ls"}}, false, false},
        {"sort < in.txt", {{"sort"}}, {{"sort"}}, false, false},
        {"ls > out.txt", {{"ls"}}, kNothing, false, false},
        {"cmd &", {{"cmd"}}, kNothing, false, false},
        {"cmd1 && cmd2", {{"cmd1", "cmd2"}}, {{"cmd1", "cmd2"}}, false, false},
        {"cmd1 | cmd2 || cmd3", {{"cmd1", "cmd2", "cmd3"}}, {{"cmd1", "cmd2", "cmd3"}}, false, false},
        {"for i in 1 2 3; do make test; done", {{"make test"}}, {{"make test"}}, false, false},
        {"for f in *.c; do cc $f; done", {{"cc"}}, kNothing, true, false},
        {"for f in $LIST; do make; done", {{"make"}}, kNothing, true, false},
        {"for F in 1; do make; done", {{"make"}}, kNothing, true, false},
        {sixty_five_values(), {{"make"}}, kNothing, true, false},
        {"for i in 1 2; do cd x; done", {{"cd x"}}, {{"cd x"}}, true, false},
        {"for i in 1; do ./b.sh $i; done", {{"./b.sh"}}, kNothing, true, false},
        {"./scripts/build.sh --fast", {{"./scripts/build.sh --fast"}}, {{"./scripts/build.sh --fast"}}, false, false},
        {"$TOOL run", {{"$TOOL run"}}, kNothing, false, false},
        {"printf '%s' x", {{"printf '%s' x"}}, kNothing, false, false},
        {"export A=1", Commands(std::vector<std::string>{}), kNothing, false, false},
        {"eval ls", {{"eval ls"}}, kNothing, false, false},
        {"while true; do ls; done", {{"true", "ls"}}, kNothing, true, false},
        {"until false; do ls; done", {{"false", "ls"}}, kNothing, true, false},
        {"for ((i = 0; i < 3; i++)); do ls; done", {{"ls"}}, kNothing, true, false},
        {"f() { ls; }; f", {{"ls", "f"}}, kNothing, true, false},
        {"if true; then ls; fi", {{"true", "ls"}}, kNothing, false, false},
        {"ls; (pwd)", {{"ls", "pwd"}}, kNothing, false, false},
        {"cat <<EOF\nx\nEOF", {{"cat"}}, kNothing, false, false},
        // The grammar folds a line starting with a backslash into the command before; bash does not.
        {"ls\n\\rm -rf x", kNothing, kNothing, false, false},
        {"echo \"unclosed", kNothing, kNothing, true, true},
        {"echo ok; if then", kNothing, kNothing, true, true},
        {"ls )", kNothing, kNothing, true, true},
        {"   ", kNothing, kNothing, false, false},
    };
    const quorvel::testing::TempTree dir;
    for (const ReaderRow& row : rows) {
        EXPECT_EQ(lenient_texts(row.line), row.lenient) << row.line;
        EXPECT_EQ(parse_composable_commands(row.line), row.strict) << row.line;
        EXPECT_EQ(has_ineligible_structure(row.line), row.ineligible) << row.line;
        // The structural test overrides the strict reader. "for i in 1 2; do cd x; done" reads
        // strictly as "cd x", yet nothing is grantable because its structure is ineligible.
        const Commands grantable = row.ineligible ? kNothing : row.strict;
        EXPECT_EQ(grantable_commands(std::optional<std::string_view>(row.line)), grantable) << row.line;
        EXPECT_EQ(bash_rejects_syntax(dir, row.line), row.syntax_error) << row.line;
    }
    // A call that carries no line at all must also grant nothing.
    EXPECT_EQ(grantable_commands(std::optional<std::string_view>()), kNothing);
}

}  // namespace
}  // namespace quorvel::capabilities::shell::permission_rules
