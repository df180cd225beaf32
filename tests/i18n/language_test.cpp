// Interface language: parsing names, recognising Chinese locales, the detection order.
#include "i18n/language.hpp"

#include <gtest/gtest.h>

namespace quorvel::i18n {
namespace {

using Lang = UiLanguage;

// Letter case is ignored for the ASCII names, and the Taiwan and Hong Kong names and the
// traditional-script name all map to the one Chinese value. There is no separate language for
// traditional script.
TEST(ParseUiLanguage, AcceptsKnownNamesInAnyAsciiCase) {
    for (std::string_view name : {"Chinese", "ZH_cn", "简体中文", "zh-TW", "ZH_HK", "繁體中文", "zh"}) {
        auto parsed = parse_ui_language(name);
        // ASSERT leaves the test here on failure. Going on would call std::get for an alternative
        // the variant does not hold, which throws and hides the name that failed.
        ASSERT_TRUE(std::holds_alternative<Lang>(parsed)) << name;
        EXPECT_EQ(std::get<Lang>(parsed), Lang::Chinese) << name;
    }
    for (std::string_view name : {"EN", "English"}) {
        EXPECT_EQ(std::get<Lang>(parse_ui_language(name)), Lang::English) << name;
    }
}

// The failure alternative is the whole message, with the name lower-cased, so "FR" is reported as
// "fr". Names are not trimmed: " zh" is rejected and its space survives, which gives the two
// spaces after the colon.
TEST(ParseUiLanguage, RejectsOthersWithTheLowerCasedName) {
    EXPECT_EQ(std::get<std::string>(parse_ui_language("zh_sg")), "unsupported locale: zh_sg");
    EXPECT_EQ(std::get<std::string>(parse_ui_language(" zh")), "unsupported locale:  zh");
    EXPECT_EQ(std::get<std::string>(parse_ui_language("FR")), "unsupported locale: fr");
}

// A locale counts as Chinese when "zh", in either case, is the whole string or is followed by "_",
// "-" or ".". A plain prefix test would wrongly accept "zhuang".
TEST(LocaleIsChinese, PrefixRules) {
    struct Case { std::string_view locale; bool chinese; };
    for (auto c : {Case{"zh", true}, Case{"ZH_TW.Big5", true}, Case{"zh-Hant", true}, Case{"zh.GBK", true},
                   Case{"zhx", false}, Case{"zhuang", false}, Case{"en_US", false}, Case{"", false}}) {
        EXPECT_EQ(locale_is_chinese(c.locale), c.chinese) << c.locale;
    }
}

struct DetectCase {
    const char* what;
    EnvSnapshot::Map env;
    std::vector<std::string> preferred;
    Lang expected;
};

// The first non-blank variable settles the search. A C or POSIX value there skips the remaining
// variables and goes straight to the preferred list, so LC_ALL=C.UTF-8 hides LANG=zh_CN. Another
// non-Chinese value such as "zhuang" means English without asking the preferred list.
TEST(DetectUiLanguage, LocaleVariablesThenPreferredLanguages) {
    const DetectCase cases[] = {
        {"C locale passes to the system", {{"LC_ALL", "C.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, {"en-US"}, Lang::English},
        {"C locale, system Chinese", {{"LC_ALL", "C.UTF-8"}, {"LANG", "en_US.UTF-8"}}, {"zh-CN"}, Lang::Chinese},
        {"blank LC_ALL is skipped", {{"LC_ALL", "  "}, {"LANG", "zh_CN.UTF-8"}}, {}, Lang::Chinese},
        {"first variable with a value decides", {{"LC_ALL", "en_US.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, {}, Lang::English},
        {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "zh_TW"}, {"LANG", "en_US"}}, {}, Lang::Chinese},
        {"posix@euro gives no answer", {{"LANG", "posix@euro"}}, {"zh-CN"}, Lang::Chinese},
        {"lower-case c gives no answer", {{"LANG", "c"}}, {"zh-CN"}, Lang::Chinese},
        {"Big5", {{"LANG", "ZH_TW.Big5"}}, {}, Lang::Chinese},
        {"zhuang is not Chinese", {{"LANG", "zhuang"}}, {"zh-CN"}, Lang::English},
        {"only the first preferred counts", {}, {"en-US", "zh-CN"}, Lang::English},
        {"empty pieces skipped", {}, {"", "zh-CN"}, Lang::Chinese},
        {"nothing at all", {}, {}, Lang::English},
    };
    for (const auto& c : cases) {
        auto env = EnvSnapshot::from_map(c.env);
        auto preferred = c.preferred;
        EXPECT_EQ(detect_ui_language(std::nullopt, std::nullopt, env, [&] { return preferred; }), c.expected)
            << c.what;
    }
}

// A name that parses beats the stored choice. One that does not, such as "fr", is passed over
// without an error, so the choice decides, and after it the environment, here LANG=en_US.
TEST(DetectUiLanguage, NameThenChoice) {
    auto env = EnvSnapshot::from_map({{"LANG", "en_US"}});
    auto none = [] { return std::vector<std::string>{}; };
    EXPECT_EQ(detect_ui_language("fr", Lang::Chinese, env, none), Lang::Chinese);
    EXPECT_EQ(detect_ui_language("zh", Lang::English, env, none), Lang::Chinese);
    EXPECT_EQ(detect_ui_language(std::nullopt, Lang::Chinese, env, none), Lang::Chinese);
    EXPECT_EQ(detect_ui_language("fr", std::nullopt, env, none), Lang::English);
}

// The language is process-wide, so the first check holds only if earlier tests in the same process
// put English back, as this one does before it ends.
TEST(UiLanguageSetting, EnglishUntilStored) {
    EXPECT_EQ(current_ui_language(), Lang::English);
    set_ui_language(Lang::Chinese);
    EXPECT_EQ(current_ui_language(), Lang::Chinese);
    set_ui_language(Lang::English);
    EXPECT_EQ(ui_language_name(Lang::Chinese), "zh_CN");
    EXPECT_EQ(ui_language_name(Lang::English), "en");
}

}  // namespace
}  // namespace quorvel::i18n
