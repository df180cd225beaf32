// Message lookup: borrowed fixed texts, formatting, placeholder expansion, language choice.
#include "i18n/lookup.hpp"

#include <gtest/gtest.h>

#include "i18n/text_helpers.hpp"

namespace quorvel::i18n {
namespace {

// Every test starts and ends with English and no placeholder values.
class LookupTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Language, brand names and directories are globals shared by the whole test process.
    // Resetting before a test guards it against leftovers from others, and resetting after it
    // keeps its own values from leaking out.
    static void reset() {
        set_ui_language(UiLanguage::English);
        set_brand_names("", "");
        set_placeholder_dirs("", "");
    }
};

TEST_F(LookupTest, FixedTextComesBackBorrowedAndExact) {
    UiText text = tr_text(TextMsg(TextMsgId::OfflineModeNotice));
    EXPECT_TRUE(text.is_borrowed());
    EXPECT_EQ(text, "Offline mode: web tools, telemetry, and auto-update are disabled.");
    UiText again = tr_text(TextMsg(TextMsgId::OfflineModeNotice));
    // Equal text would also pass for two copies. Comparing the data pointers shows that both
    // lookups view the same storage.
    EXPECT_EQ(text.view().data(), again.view().data());  // the catalogue's own bytes, no copy
}

// tr_text and tr read the current language at the time of the call, while tr_text_in takes the
// language as an argument and leaves the setting alone.
TEST_F(LookupTest, FollowsTheCurrentLanguage) {
    set_ui_language(UiLanguage::Chinese);
    EXPECT_EQ(tr_text(TextMsg(TextMsgId::OfflineModeNotice)), "离线模式：已停用网络工具、遥测和自动更新。");
    EXPECT_EQ(tr(Msg(MsgId::RelayDisabled)), "此部署已关闭远程访问（QUORVEL_ENABLE_RELAY=0）");
    // A fixed language regardless of the setting.
    EXPECT_EQ(tr_text_in(UiLanguage::English, TextMsg(TextMsgId::Edit)), "Edit");
}

// The entry reuses the Edit text. The reference must resolve in the language passed to
// msg_catalog, not the current one: the setting is English here, yet the Chinese catalogue yields
// its own word. A plain reference also stays borrowed, so nothing is formatted or copied.
TEST_F(LookupTest, MsgReusingATextMsgUsesTheCataloguesOwnLanguage) {
    EXPECT_EQ(tr(Msg(MsgId::EditAction)), "Edit");
    EXPECT_EQ(msg_catalog(UiLanguage::Chinese, Msg(MsgId::EditAction)), "编辑");
    EXPECT_TRUE(msg_catalog(UiLanguage::English, Msg(MsgId::EditAction)).is_borrowed());
}

// An empty value means unset and brings back the fallback, "Quorvel" for the brand and an
// angle-bracket label for a directory. Each value falls back by itself: clearing the brand while
// setting the OAuth name to "x" changes only the brand.
TEST_F(LookupTest, PlaceholderFallbacksAndValues) {
    EXPECT_EQ(tr_text(TextMsg(TextMsgId::Welcome)), "Welcome to Quorvel. Pick an option to get started:");
    set_brand_names("Acme", "Acme SSO");
    EXPECT_EQ(tr_text(TextMsg(TextMsgId::Welcome)), "Welcome to Acme. Pick an option to get started:");
    set_brand_names("", "x");
    EXPECT_EQ(tr_text(TextMsg(TextMsgId::Welcome)), "Welcome to Quorvel. Pick an option to get started:");

    EXPECT_EQ(expand_ui_placeholders(UiText::borrowed("{user_dir} {project_dir} {oauth}")),
              "<config dir> <project dir> x");
    set_placeholder_dirs("~/.quorvel", ".quorvel");
    EXPECT_EQ(expand_ui_placeholders(UiText::borrowed("{user_dir}/logs in {project_dir}")),
              "~/.quorvel/logs in .quorvel");
}

TEST_F(LookupTest, ExpansionOrderBrandOauthDirs) {
    // The brand step runs first, so a brand holding "{oauth}" is expanded by the next step;
    // an OAuth name holding "{brand}" is not.
    set_brand_names("B{oauth}", "O{brand}");
    // The brand step turns the input into "B{oauth}|{oauth}". The OAuth step then replaces both
    // marks with "O{brand}", and since the brand step is already over, those new marks stay as
    // text.
    EXPECT_EQ(expand_ui_placeholders(UiText::borrowed("{brand}|{oauth}")), "BO{brand}|O{brand}");
    // Fallback texts are not placeholders themselves.
    set_brand_names("", "");
    // The user directory is replaced before the project directory, so the "{project_dir}" it
    // brings in is still seen by the later step and becomes that step's fallback.
    set_placeholder_dirs("{project_dir}", "");
    EXPECT_EQ(expand_ui_placeholders(UiText::borrowed("{user_dir}")), "<project dir>");
}

TEST_F(LookupTest, BracesWithoutPlaceholders) {
    UiText plain = expand_ui_placeholders(UiText::borrowed("no braces"));
    EXPECT_TRUE(plain.is_borrowed());
    UiText json = expand_ui_placeholders(UiText::borrowed(R"({"a": 1})"));
    // A brace alone is enough to produce an owned string, even when nothing was replaced.
    // is_borrowed() therefore cannot be used to tell whether the text changed.
    EXPECT_FALSE(json.is_borrowed());
    EXPECT_EQ(json, R"({"a": 1})");
}

// The count picks the word form: 1 gives "message", while 0 and 2 give "messages". The token
// figures arrive as ready-made strings and are inserted unchanged.
TEST_F(LookupTest, TemplatesFormatValuesAndChoices) {
    struct Case { std::uint64_t messages; const char* expected; };
    for (auto c : {Case{1, "Compacted · 1 message summarized · ~2.0K→~900 tok"},
                   Case{0, "Compacted · 0 messages summarized · ~2.0K→~900 tok"},
                   Case{2, "Compacted · 2 messages summarized · ~2.0K→~900 tok"}}) {
        EXPECT_EQ(tr_text(TextMsg(TextMsgId::CompactedSummary, {c.messages, "2.0K", "900"})), c.expected);
    }
    EXPECT_EQ(text_catalog_zh(TextMsg(TextMsgId::CompactedSummary, {1u, "2.0K", "900"})),
              "已压缩 · 摘要了 1 条消息 · ~2.0K→~900 tok");
    // The arguments' "{brand}" is left for the expansion step, which sees it.
    EXPECT_EQ(tr_text(TextMsg(TextMsgId::PluginInstalled, {"{brand}-kit", 3u, 0u, false})),
              "  ⎿  ✓ Installed Quorvel-kit — 3 skill(s) loaded");
    // The skipped count and the flag each add a piece of text. With 0 and false, as above, both
    // pieces vanish together with their punctuation.
    EXPECT_EQ(tr_text(TextMsg(TextMsgId::PluginInstalled, {"p", 3u, 2u, true})),
              "  ⎿  ✓ Installed p — 3 skill(s) loaded, 2 skipped (Ctrl+O for details)");
}

// The arguments are members, then background tasks. A zero count drops its piece and the
// separator, so {0, 0} leaves just the team word before the hint.
TEST_F(LookupTest, TeamSummaryEntries) {
    EXPECT_EQ(tr(Msg(MsgId::TeamViewHint, {0u, 0u})), "team · ↓ to pick one to view");
    EXPECT_EQ(tr(Msg(MsgId::TeamPickerHint, {3u, 1u})),
              "team · 3 members · 1 background task · ↑↓ to pick · Enter to switch · Esc to go back");
    set_ui_language(UiLanguage::Chinese);
    EXPECT_EQ(tr(Msg(MsgId::TeamViewHint, {0u, 2u})), "团队 · 2 个后台任务 · ↓ 选择一个查看");
}

// The home directory has to match whole path components. "/home/uv/x" begins with the characters
// of "/home/u" but lies outside it, so it is left as it is, as is every path when no home is
// known.
TEST(DisplayUserDir, UnderHomeGetsTilde) {
    EXPECT_EQ(display_user_dir("/home/u/.quorvel", std::filesystem::path("/home/u")), "~/.quorvel");
    EXPECT_EQ(display_user_dir("/srv/data", std::filesystem::path("/home/u")), "/srv/data");
    EXPECT_EQ(display_user_dir("/home/uv/x", std::filesystem::path("/home/u")), "/home/uv/x");
    EXPECT_EQ(display_user_dir("/srv/data", std::nullopt), "/srv/data");
}

}  // namespace
}  // namespace quorvel::i18n
