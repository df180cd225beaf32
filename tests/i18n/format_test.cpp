// The catalogue entry tokens: values, quoting, choices, references and literal braces.
#include "i18n/detail/format.hpp"

#include <gtest/gtest.h>

#include "i18n/lookup.hpp"

namespace quorvel::i18n::detail {
namespace {

std::string fmt(std::string_view text, std::initializer_list<MsgArg> args) {
    std::vector<MsgArg> v(args);
    return format_entry(Book::text, UiLanguage::English, text, v);
}

TEST(FormatEntry, Values) {
    EXPECT_EQ(fmt("{0}/{1}/{2}/{3}", {"t", 42u, -7, true}), "t/42/-7/true");
    EXPECT_EQ(fmt("[{0}]", {std::optional<std::string_view>{}}), "[]");
    EXPECT_EQ(fmt("[{0}]", {std::optional<std::string_view>{"x"}}), "[x]");
    EXPECT_EQ(fmt("{0:q}", {"a\"b\\c\n\x1b"}), "\"a\\\"b\\\\c\\n\\u{1b}\"");
    EXPECT_EQ(fmt("{5}", {"only one"}), "");  // a missing value formats as nothing
}

TEST(FormatEntry, Choices) {
    EXPECT_EQ(fmt("{0} file{0||s}", {1u}), "1 file");
    EXPECT_EQ(fmt("{0} file{0||s}", {0u}), "0 files");
    EXPECT_EQ(fmt("{0|on|off}", {false}), "off");
    EXPECT_EQ(fmt("x{0|: {0}|}", {std::optional<std::string_view>{"why"}}), "x: why");
    EXPECT_EQ(fmt("x{0|: {0}|}", {std::nullopt}), "x");
}

TEST(FormatEntry, LiteralBraces) {
    EXPECT_EQ(fmt(R"({"json": {brand}} {0)", {1u}), R"({"json": {brand}} {0)");
}

TEST(FormatEntry, Helpers) {
    EXPECT_EQ(fmt("{=compact_count:0} / {=compact_token_count:0}", {12345u}), "12.35K / 12.3K");
    EXPECT_EQ(fmt("{=team_summary:0:1}", {2u, 0u}), "team · 2 members");
}

TEST(FormatEntry, ReferencedTextMsgIsExpandedOnItsOwn) {
    // A TextMsg reused inside an entry goes through the expansion as tr_text_in would,
    // so an OAuth name holding "{brand}" is expanded by the outer pass.
    set_brand_names("Acme", "{brand} SSO");
    EXPECT_EQ(fmt("{@T137}", {}), "Edit");
    EXPECT_EQ(expand_ui_placeholders(UiText::borrowed("{oauth}")), "{brand} SSO");
    set_brand_names("", "");
}

}  // namespace
}  // namespace quorvel::i18n::detail
