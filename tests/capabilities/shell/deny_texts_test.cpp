// The words and statements deny rules see: Bash words with their quoting removed, and PowerShell
// lines split into statements.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "capabilities/shell/deny_texts.hpp"

namespace quorvel::capabilities::shell::permission_rules {
namespace {

TEST(DenyTexts, UnquotedWordsAreWhatBashPasses) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"rm", "rm"},
        {"\\rm", "rm"},
        {"'r'\"m\"\\-x", "rm-x"},
        {"\"a\\\"b\\\\c\\d\"", "a\"b\\c\\d"},  // in double quotes a backslash escapes only " \ $ ` and line feeds
        {"'a\\b'", "a\\b"},
        {"~/bin/tool", "~/bin/tool"},
        {"$RM", std::nullopt},
        {"\"$RM\"", std::nullopt},
        {"`echo rm`", std::nullopt},
        {"r*", std::nullopt},
        {"{rm,x}", std::nullopt},
        {"'$RM'", "$RM"},
        {"'open", std::nullopt},
        {"\"open", std::nullopt},
    };
    for (const auto& [word, want] : cases) EXPECT_EQ(unquoted_word(word), want) << word;
}

TEST(DenyTexts, PowerShellStatementsSplitOutsideQuotes) {
    using Statements = std::vector<std::string>;
    const std::pair<std::string, Statements> cases[] = {
        {"Get-Item x", {"Get-Item x"}},
        {"a; b | c && d || e\nf", {"a", "b", "c", "d", "e", "f"}},
        {"echo 'a;b' ; echo \"c|d\"", {"echo 'a;b'", "echo \"c|d\""}},
        {"echo \"a`\"; b\" ; c", {"echo \"a`\"; b\"", "c"}},
        {"& x.exe & y", {"& x.exe & y"}},
        {" ;; \n ", {}},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(powershell_statements(line), want) << line;
}

}  // namespace
}  // namespace quorvel::capabilities::shell::permission_rules
