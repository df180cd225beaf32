// Compact counts, the compaction notice and the summaries shared by catalogue entries.
#include "i18n/text_helpers.hpp"

#include <gtest/gtest.h>

#include "i18n/lookup.hpp"

namespace quorvel::i18n {
namespace {

// The unit is chosen from the raw count before rounding, so 999999 stays in thousands and prints
// as "1000.00K". Token counts keep one decimal and stay in thousands even at a million: 2000000 is
// "2000.0K", not "2.00M".
TEST(CompactCount, Table) {
    struct Case { std::uint64_t n; const char* compact; const char* tokens; };
    for (auto c : {Case{0, "0", "0"}, Case{999, "999", "999"}, Case{1000, "1.00K", "1.0K"},
                   Case{1500, "1.50K", "1.5K"}, Case{12345, "12.35K", "12.3K"},
                   Case{999999, "1000.00K", "1000.0K"}, Case{1000000, "1.00M", "1000.0K"},
                   Case{2000000, "2.00M", "2000.0K"}}) {
        EXPECT_EQ(compact_count(c.n), c.compact) << c.n;
        EXPECT_EQ(compact_token_count(c.n), c.tokens) << c.n;
    }
}

// A message count of zero selects the folded-output wording, which shows the difference: 5000 -
// 1500 = 3500, printed as 3.5K. When the size grew, as from 100 to 900, the saving is held at 0
// and the unsigned subtraction does not wrap.
TEST(FormatCompactionNotice, MessagesOrSavedTokens) {
    set_ui_language(UiLanguage::English);
    EXPECT_EQ(format_compaction_notice(1, 1500, 900), "Compacted · 1 message summarized · ~1.5K→~900 tok");
    EXPECT_EQ(format_compaction_notice(0, 5000, 1500), "Tool output folded · saved ~3.5K tok");
    EXPECT_EQ(format_compaction_notice(0, 100, 900), "Tool output folded · saved ~0 tok");
    set_ui_language(UiLanguage::Chinese);
    EXPECT_EQ(format_compaction_notice(0, 100, 900), "已折叠工具输出 · 节省 ~0 tok");
    // There is no fixture here to restore the language, so the test has to do it for those that
    // run after it.
    set_ui_language(UiLanguage::English);
}

TEST(TeamSummary, PiecesByCount) {
    EXPECT_EQ(team_summary(UiLanguage::English, 0, 0), "team");
    EXPECT_EQ(team_summary(UiLanguage::Chinese, 0, 0), "团队");
    EXPECT_EQ(team_summary(UiLanguage::English, 1, 2), "team · 1 members · 2 background tasks");
    EXPECT_EQ(team_summary(UiLanguage::Chinese, 1, 1), "团队 · 1 名成员 · 1 个后台任务");
}

// The skipped part and the key hint show up only when asked for; a skipped count of 0 leaves just
// the loaded count.
TEST(SkillsLoadedSummary, Pieces) {
    EXPECT_EQ(skills_loaded_summary(UiLanguage::English, 3, 0, false), "3 skill(s) loaded");
    EXPECT_EQ(skills_loaded_summary(UiLanguage::Chinese, 3, 2, true), "已加载 3 个技能，跳过 2 个（Ctrl+O 查看详情）");
}

}  // namespace
}  // namespace quorvel::i18n
