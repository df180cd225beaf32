// The syntax-tree checks: read-only inspection commands, exit statuses a pipe or a trailing echo
// can hide, the build rules and the word helpers.
#include <gtest/gtest.h>

#include <string>

#include "capabilities/shell/bash_syntax.hpp"

namespace quorvel::capabilities::shell::bash_syntax {
namespace {

struct SyntaxCase {
    std::string command;
    bool expected;
};

TEST(BashSyntax, ReadOnlyCommands) {
    const SyntaxCase cases[] = {
        {"ls -la | grep foo | wc -l", true},
        {"cat a.txt 2>/dev/null", true},
        {"grep x a > out.txt", false},
        {"git status", false},
        {"FOO=1 ls", false},
        {"echo $HOME", false},
        {"find . -name '*.rs'", true},
        {"find . -delete", false},
        {"find . -name x -exec rm {} +", false},
        {"find . -fprintf out %p", false},
        {"cd src && ls", true},
        {"cat <(ls)", false},
        {"sort a", false},
        {"", false},
        {"   \n", false},
        {"ls 2>&1", true},
        {"ls >&2", true},
        {"ls 3> log", false},
        {"cat < input.txt", true},
        {"ls &> /dev/null", true},
        {"echo $(rm -rf x)", false},
        {"(ls)", false},
        {"ls; rm x", false},
        {"cat 'unterminated", false},
        {"/bin/ls", false},
        // ripgrep's preprocessor runs any program on each file it searches.
        {"rg --pre ./evil pattern", false},
        {"rg --pre=sh pattern", false},
        {"rg -n pattern src", true},
        {"cat <<EOF\nx\nEOF", false},
        // Bash joins quoted and escaped pieces into the option the check looks for.
        {"find . -del\"ete\"", false},
        {"find . -de\\lete", false},
        {"find . -e'x'ec rm {} +", false},
        {"find . -del\\\nete", false},
        {"rg --p're' ./evil pattern", false},
        // The grammar reads a line that starts with a backslash as words of the line before.
        {"ls\n\\rm -rf src", false},
        {"ls\nls", true},
    };
    for (const SyntaxCase& c : cases) EXPECT_EQ(is_read_only_command(c.command), c.expected) << c.command;
}

TEST(BashSyntax, ExitStatusMasking) {
    const SyntaxCase cases[] = {
        {"cargo test | tail -5", true},
        {"set -o pipefail; cargo test | tail -5", false},
        {"set -o pipefail; set +o pipefail; cargo test | tail -5", true},
        {"cargo test 2>&1 | tee log.txt", true},
        {"ls | head", false},
        {"npm run build; echo done", true},
        {"npm run build && echo done", false},
        {"make --version | tail", false},
        {"make | tail", true},
        {"python3 -m pytest -q | tail -20", true},
        {"python3.12 -u -m pip install x | tail", true},
        {"python -m pip list | tail", false},
        {"python setup.py sdist | head", true},
        {"python tool.py sdist | head", false},
        {"f() { cargo test | tail; }", false},
        {"(cargo build | tail -3)", true},
        {"if true; then go test ./... | tail; fi", true},
        {"\"cargo\" test | tail", true},
        {"cmake --build build | tail", true},
        {"cmake -S . | tail", false},
        {"tail x | cargo test", false},
        {"cargo test | tail -5 (", false},  // a syntax error answers false
    };
    for (const SyntaxCase& c : cases) EXPECT_EQ(command_masks_exit_status(c.command), c.expected) << c.command;
    EXPECT_FALSE(command_masks_exit_status("cargo test | tail " + std::string(kMaxMaskingCommandBytes, 'x')));
}

TEST(BashSyntax, DeepNestingStaysWithinTheBounds) {
    // Nesting deeper than the masking recursion answers false instead of recursing on.
    std::string nested = "cargo test | tail";
    for (int i = 0; i < 80; ++i) nested = "( " + nested + " )";
    EXPECT_FALSE(command_masks_exit_status(nested));
    std::string shallow = "cargo test | tail";
    for (int i = 0; i < 20; ++i) shallow = "( " + shallow + " )";
    EXPECT_TRUE(command_masks_exit_status(shallow));

    // A build hidden behind more than 4,096 nodes is not found.
    std::string wide;
    for (int i = 0; i < 3000; ++i) wide += "true; ";
    auto tree = parse_bash("{ " + wide + "cargo build; }");
    ASSERT_TRUE(tree);
    EXPECT_FALSE(runs_build_command(tree->root(), tree->source()));
    auto small = parse_bash("{ true; cargo build; }");
    ASSERT_TRUE(small);
    EXPECT_TRUE(runs_build_command(small->root(), small->source()));
}

TEST(BashSyntax, SimpleCommandRecords) {
    auto tree = parse_bash("\"/usr/bin/grep\" -n 'a b' x > out");
    ASSERT_TRUE(tree);
    auto record = simple_command(named_children(tree->root()).at(0), tree->source());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->program, "grep");
    EXPECT_EQ(record->args, (std::vector<std::string>{"-n", "'a b'", "x"}));

    auto dynamic = parse_bash("$TOOL run");
    ASSERT_TRUE(dynamic);
    EXPECT_FALSE(simple_command(named_children(dynamic->root()).at(0), dynamic->source()));
}

TEST(BashSyntax, WordHelpers) {
    EXPECT_EQ(static_word("'a b'"), "a b");
    EXPECT_EQ(static_word("\"x\""), "x");
    EXPECT_EQ(static_word("'x\""), "'x\"");
    EXPECT_FALSE(static_word("\"$X\""));
    EXPECT_FALSE(static_word("a\\ b"));
    EXPECT_FALSE(static_word("`pwd`"));
    EXPECT_EQ(program_name("C:/Tools/cargo.exe"), "cargo");
    EXPECT_EQ(program_name("./gradlew"), "gradlew");
    EXPECT_EQ(program_name("make"), "make");
}

}  // namespace
}  // namespace quorvel::capabilities::shell::bash_syntax
