// Start-up: the locale's character set and the warning for a terminal that does not use UTF-8.
#include <gtest/gtest.h>

#include "cli/startup.hpp"

namespace quorvel::cli {
namespace {

// Derives the character set from a map of locale variables and checks the warning built on it.
// LC_ALL comes before LC_CTYPE and LANG, an empty value is skipped, and the set is the text
// between the dot and any "@" modifier, spelt as given. A locale without a dot has none, so "C"
// gives no value.
TEST(LocaleCharset, TheFirstSetVariableDecides) {
    struct Case {
        EnvSnapshot::Map env;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {{{"LANG", "en_US.UTF-8"}}, "UTF-8"},
        {{{"LC_ALL", "de_DE.ISO-8859-1"}, {"LANG", "en_US.UTF-8"}}, "ISO-8859-1"},
        {{{"LC_ALL", ""}, {"LC_CTYPE", "C.utf8"}, {"LANG", "C"}}, "utf8"},
        {{{"LANG", "sr_RS.UTF-8@latin"}}, "UTF-8"},
        {{{"LANG", "C"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(locale_charset(EnvSnapshot::from_map(c.env)), c.want);
}

// The comparison ignores case and the hyphen: "utf-8" and "UTF8" both pass without a warning.
// ISO-8859-15 is named in the message as the variable spells it.
TEST(EncodingWarning, ThreeLinesUnlessTheLocaleIsUtf8) {
    EXPECT_EQ(encoding_warning(EnvSnapshot::from_map({{"LANG", "en_US.utf-8"}})), "");
    EXPECT_EQ(encoding_warning(EnvSnapshot::from_map({{"LC_ALL", "C.UTF8"}})), "");
    EXPECT_EQ(encoding_warning(EnvSnapshot::from_map({{"LANG", "en_US.ISO-8859-15"}})),
              "Terminal character set: ISO-8859-15 (expected UTF-8).\n"
              "CJK input/output may be garbled. Use a UTF-8 locale, or launch with:\n"
              "LC_ALL=C.UTF-8 quorvel\n");
    // "POSIX" has no character set part, which the message shows as "none" and which still calls
    // for the warning.
    EXPECT_TRUE(encoding_warning(EnvSnapshot::from_map({{"LANG", "POSIX"}})).starts_with("Terminal character set: none"));
}

}  // namespace
}  // namespace quorvel::cli
