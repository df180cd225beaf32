// Reading command lines for rules: comment removal, the canonical text, the lenient simple-command
// reader, untrackable directory changes and protected paths; bash itself confirms the syntax table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "capabilities/shell/protected_paths.hpp"
#include "capabilities/shell/shell_commands.hpp"
#include "capabilities/support/temp_tree.hpp"
#include "capabilities/tools/tool_paths.hpp"

namespace quorvel::capabilities::shell::permission_rules {
namespace {

namespace fs = std::filesystem;

// Runs command lines through the functions that permission rules build on, and paths through the
// protected-path check, comparing each with a table. Comment removal is tested alone and then as
// part of the normalized text. The command reader returns either a list, which `render` flattens
// to one comparable line, or nothing when the text cannot be relied on. One test runs bash over a
// table of syntax cases and holds the reader to the same verdicts.
TEST(ShellComments, StripsOnlyUnquotedWordStartComments) {
    // A `#` opens a comment only where a word starts, which includes the place right after `;` or
    // `|`; in `a#b` it is plain text. The newline behind a comment stays, otherwise `ls # one` and
    // the `rm x` below it would merge into one command.
    const std::pair<std::string, std::string> cases[] = {
        {"git status  # check", "git status  "},
        {"echo a#b", "echo a#b"},
        {"echo '# not' \"# not\" # yes", "echo '# not' \"# not\" "},
        {"ls # one\nrm x # two\n", "ls \nrm x \n"},
        {"a;#c\nb", "a;\nb"},
        {"a|#c", "a|"},
        {"echo \\# kept", "echo \\# kept"},
        {"echo \"a\\\"#b\" #c", "echo \"a\\\"#b\" "},
        {"#only", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_shell_comments(in), out) << in;
}

TEST(ShellComments, NormalizesWhiteSpace) {
    // Removing the comment leaves `git status` with two trailing spaces, which the trimming then
    // takes off.
    EXPECT_EQ(normalize_command("git status  # check"), "git status");
    EXPECT_EQ(normalize_command("git   status"), "git status");
    EXPECT_EQ(normalize_command("make\nmake test\t"), "make make test");
    EXPECT_EQ(normalize_command("a\u00a0b\u3000c"), "a b c");
    EXPECT_EQ(normalize_command("echo a#b"), "echo a#b");
    EXPECT_EQ(normalize_command(" \n "), "");
}

// No list renders as `none`, and brackets keep argument borders visible. Commands are joined by `
// | ` whatever separated them in the source, be it `&&`, `;` or a newline.
std::string render(const std::optional<std::vector<SimpleCommand>>& commands) {
    if (!commands) return "none";
    std::string out;
    for (const SimpleCommand& c : *commands) {
        if (!out.empty()) out += " | ";
        out += c.name;
        for (const std::string& a : c.args) out += " [" + a + "]";
    }
    return out;
}

TEST(ShellCommandReader, FindsEverySimpleCommandInSourceOrder) {
    // Quotes stay in the arguments as written, while assignments and redirections are left out. An
    // unquoted substitution is no argument but a command of its own, listed behind the one that
    // holds it: `echo $(rm -rf x)` gives `echo` without arguments, then `rm`.
    const std::pair<std::string, std::string> cases[] = {
        {"echo $(rm -rf x)", "echo | rm [-rf] [x]"},
        {"FOO=1 make", "make"},
        {"ls > out 2>&1 && git commit -m 'a b'", "ls | git [commit] [-m] ['a b']"},
        {"make\nmake test", "make | make [test]"},
        {"for i in 1 2; do make test; done", "make [test]"},
        {"f() { cd /; }; f", "cd [/] | f"},
        {"cat <(ls) \"x$y\" 3", "cat [\"x$y\"] [3] | ls"},
        {"echo 'unterminated", "none"},
        {"   ", "none"},
        {"", "none"},
        {"ls -l \\\n  src", "ls [-l] [src]"},
        // Read by the grammar as words of `ls`, run by bash as commands of their own.
        {"ls\n\\rm x", "none"},
        {"ls x\n\\\n rm y", "none"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(render(parse_shell_commands(in)), out) << in;
}

TEST(ShellCommandReader, DeepSubstitutionsAreNotCopiedOverAndOver) {
    // Even levels open with `echo "$(` and odd ones with `$(`, and the second loop closes them
    // from the inside out. A depth of 2 gives `echo "$($(ls))"`.
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += (i % 2 ? "$(" : "echo \"$(");
        text += "ls";
        for (int i = depth; i > 0; --i) text += (i % 2 ? ")\"" : ")");
        return text;
    };
    // Every level's program word or argument holds all the levels inside it: the copies grow
    // with the square of the depth.
    EXPECT_FALSE(parse_shell_commands(nested(2000)).has_value());
    ASSERT_TRUE(parse_shell_commands(nested(20)).has_value());
    // Each of the 20 levels is one command, ten `echo` and ten whose program word is a
    // substitution, and the innermost `ls` makes 21.
    EXPECT_EQ(parse_shell_commands(nested(20))->size(), 21u);
}

TEST(ShellCommandReader, UntrackableDirectoryChanges) {
    // Plain `cd` steps in sequence can be followed, and so can a loop over fixed words whose body
    // does not change the folder. `cd` or `pushd` inside the loop, a glob or substitution in its
    // list, the other loop forms and a function definition cannot. Text that does not parse counts
    // as untrackable too.
    const std::pair<std::string, bool> cases[] = {
        {"cd src && ls", false},
        {"cd a; cd b; cat x", false},
        {"for d in a b; do ls; done", false},
        {"for d in a b; do cd $d; done", true},
        {"for d in a b; do pushd $d; popd; done", true},
        {"for f in *.txt; do cat $f; done", true},
        {"for f in $(ls); do cat $f; done", true},
        {"for ((i=0;i<3;i++)); do ls; done", true},
        {"while true; do ls; done", true},
        {"until false; do ls; done", true},
        {"f() { ls; }", true},
        {"cd 'unterminated", true},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(cd_untrackable(in), out) << in;
}

// Every case the tables treat as a syntax error must be one for bash too, and every valid one valid.
TEST(ShellCommandReader, BashAgreesOnSyntaxErrors) {
    testing::TempTree tree;
    const std::pair<std::string, bool> cases[] = {
        {"echo 'unterminated", false}, {"ls (", false},           {"cat 'x", false},
        {"if true; then ls", false},   {"echo $(rm -rf x)", true}, {"for d in a b; do ls; done", true},
        {"cat <(ls) | wc -l", true},   {"ls > out 2>&1", true},   {"f() { cd /; }; f", true},
    };
    int index = 0;
    for (const auto& [command, valid] : cases) {
        const fs::path script = tree / ("case" + std::to_string(index++) + ".sh");
        // The unnamed stream closes at the end of this statement, so the script is fully written
        // before bash opens it.
        std::ofstream(script) << command << "\n";
        // `-n` only parses, so the `rm -rf x` and the redirection in the table have no effect.
        const int status = std::system(("bash -n " + script.string() + " 2>/dev/null").c_str());
        EXPECT_EQ(status == 0, valid) << "bash -n: " << command;
        EXPECT_EQ(parse_shell_commands(command).has_value(), valid) << command;
    }
}

TEST(ProtectedPaths, SystemFoldersDataDirHomeKeysAndKeyFiles) {
    const fs::path data = "/data/quorvel";
    const fs::path home = tools::home_dir().value_or("/home/nobody");
    // Folders match by whole names, so `Windowsish` and `quorvel-other` are not covered by their
    // shorter neighbours. `..` is resolved first: `/data/quorvel/../other/x` is `/data/other/x`
    // and lies outside the data folder. Drive paths match in any letter case and with either
    // slash. `.env.example` is left open although the other `.env` names in the table are
    // protected.
    const std::pair<fs::path, bool> cases[] = {
        {"C:\\Windows\\System32\\x.dll", true},
        {"c:/program files (x86)/app", true},
        {"C:\\ProgramData", true},
        {"C:\\PerfLogs\\a", true},
        {"C:\\Windowsish\\a", false},
        {"/data/quorvel", true},
        {"/data/quorvel/auth.toml", true},
        {"/data/quorvel/../other/x", false},
        {"/data/quorvel-other/x", false},
        {home / ".ssh" / "config", true},
        {home / ".aws", true},
        {home / ".gnupg" / "pubring.kbx", true},
        {home / ".bashrc", true},
        {"/srv/app/.env", true},
        {"/srv/app/.env.local", true},
        {"/srv/app/.env.example", false},
        {"/srv/app/id_ed25519", true},
        {"/srv/app/cert.PEM", true},
        {"/srv/app/server.key", true},
        {"/srv/app/keys.txt", false},
        {"/srv/app/src/main.cpp", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(is_protected_path(data, path), expected) << path;
}

}  // namespace
}  // namespace quorvel::capabilities::shell::permission_rules
