// Small text builders shared by catalogue entries and callers.
#include "i18n/text_helpers.hpp"

#include <charconv>

#include "i18n/lookup.hpp"

namespace quorvel::i18n {
namespace {

// Shortens counts for display and builds the status phrases that go with them. The compact
// functions format through this helper, and format_compaction_notice feeds their results into
// catalogue messages looked up in the current language. The summaries take the language as a
// parameter instead and assemble their text directly, leaving out parts whose count is zero.
std::string fixed(double value, int decimals) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return std::string(buf, res.ptr);
}

}  // namespace

std::string compact_count(std::uint64_t count) {
    if (count < 1000) return std::to_string(count);
    if (count < 1000000) return fixed(static_cast<double>(count) / 1000.0, 2) + "K";
    // The largest unit: 1234567 gives "1.23M" and 2500000000 gives "2500.00M".
    return fixed(static_cast<double>(count) / 1000000.0, 2) + "M";
}

std::string compact_token_count(std::uint64_t count) {
    if (count < 1000) return std::to_string(count);
    return fixed(static_cast<double>(count) / 1000.0, 1) + "K";
}

std::string format_compaction_notice(std::uint64_t messages, std::uint64_t tokens_before,
                                     std::uint64_t tokens_after) {
    // With messages compacted, the notice shows the sizes before and after; with none, it shows
    // only the tokens saved by folding tool output.
    if (messages != 0) {
        std::string before = compact_token_count(tokens_before);
        std::string after = compact_token_count(tokens_after);
        // The message only borrows `before` and `after`, so they must stay alive until the lookup
        // has produced its own string.
        return tr_text(TextMsg(TextMsgId::CompactedSummary, {messages, before, after})).into_string();
    }
    // The counts are unsigned, so a plain subtraction would wrap if the size grew. 5000 to 3200
    // gives "1.8K"; 500 to 800 gives "0".
    std::string saved = compact_token_count(tokens_after < tokens_before ? tokens_before - tokens_after : 0);
    return tr_text(TextMsg(TextMsgId::ToolOutputFolded, {saved})).into_string();
}

// With both counts zero the result is just "team" or its Chinese form, with no separator.
std::string team_summary(UiLanguage language, std::uint64_t members, std::uint64_t background_tasks) {
    constexpr std::string_view sep = " · ";
    bool zh = language == UiLanguage::Chinese;
    std::string out = zh ? "团队" : "team";
    if (members != 0) {
        out.append(sep).append(std::to_string(members)).append(zh ? " 名成员" : " members");
    }
    if (background_tasks != 0) {
        out.append(sep);
        if (zh) {
            out.append(std::to_string(background_tasks)).append(" 个后台任务");
        } else if (background_tasks == 1) {
            out.append("1 background task");
        } else {
            out.append(std::to_string(background_tasks)).append(" background tasks");
        }
    }
    return out;
}

// The loaded count is shown even when it is 0.
std::string skills_loaded_summary(UiLanguage language, std::uint64_t loaded, std::uint64_t skipped,
                                  bool details_hint) {
    if (language == UiLanguage::Chinese) {
        std::string out = "已加载 " + std::to_string(loaded) + " 个技能";
        if (skipped != 0) out += "，跳过 " + std::to_string(skipped) + " 个";
        if (details_hint) out += "（Ctrl+O 查看详情）";
        return out;
    }
    std::string out = std::to_string(loaded) + " skill(s) loaded";
    if (skipped != 0) out += ", " + std::to_string(skipped) + " skipped";
    if (details_hint) out += " (Ctrl+O for details)";
    return out;
}

}  // namespace quorvel::i18n
