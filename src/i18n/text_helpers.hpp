// Small text builders shared by catalogue entries and callers: counts and summaries.
#pragma once

#include <cstdint>
#include <string>

#include "i18n/language.hpp"

namespace quorvel::i18n {

// 999 -> "999", 12345 -> "12.35K", 1000000 -> "1.00M".
std::string compact_count(std::uint64_t count);
// 999 -> "999", 1500 -> "1.5K", 2000000 -> "2000.0K".
std::string compact_token_count(std::uint64_t count);
// The compaction notice in the current language.
std::string format_compaction_notice(std::uint64_t messages, std::uint64_t tokens_before,
                                     std::uint64_t tokens_after);
// "team · 3 members · 1 background task" (Chinese "团队 · 3 名成员 · 1 个后台任务").
std::string team_summary(UiLanguage language, std::uint64_t members, std::uint64_t background_tasks);
// "4 skill(s) loaded, 1 skipped (Ctrl+O for details)".
std::string skills_loaded_summary(UiLanguage language, std::uint64_t loaded, std::uint64_t skipped,
                                  bool details_hint);

}  // namespace quorvel::i18n
