// What every coding command shares: it answers only the session's own agent (a delegated member
// never reaches it), takes no images, and gives its usage and description from the message
// catalogue in the interface language of the moment its name, usage and description are asked for.
#pragma once

#include <optional>
#include <string_view>

#include "harness/commands.hpp"
#include "i18n/msg.hpp"

namespace quorvel::coding::host_rows {

struct CodingCommandTexts {
    std::string_view name;
    i18n::TextMsgId description;
    std::optional<i18n::TextMsgId> usage;           // from the catalogue
    std::optional<std::string_view> literal_usage;  // the same in every language
};

inline constexpr CodingCommandTexts kGoalTexts{"goal", i18n::TextMsgId::KeepWorkingUntilThe,
                                               i18n::TextMsgId::ConditionToMeetStop, std::nullopt};
inline constexpr CodingCommandTexts kLoopTexts{"loop", i18n::TextMsgId::DoTheSameThing, i18n::TextMsgId::WhatToDoEach,
                                               std::nullopt};
inline constexpr CodingCommandTexts kQueueTexts{"queue", i18n::TextMsgId::AWordAheadOf, i18n::TextMsgId::WhatToSayFirst,
                                                std::nullopt};
inline constexpr CodingCommandTexts kPolicyTexts{"policy", i18n::TextMsgId::WhenYouAreStuck, std::nullopt,
                                                 "done | skip | how | end"};
inline constexpr CodingCommandTexts kWorktreeTexts{"worktree", i18n::TextMsgId::WorkOnABranch,
                                                   i18n::TextMsgId::CreateNameBaseList, std::nullopt};
inline constexpr CodingCommandTexts kWorklogTexts{"worklog", i18n::TextMsgId::GoThroughOneDay,
                                                  i18n::TextMsgId::TodayYesterdayMD, std::nullopt};
inline constexpr CodingCommandTexts kInitTexts{"init", i18n::TextMsgId::HaveTheModelRead, std::nullopt, std::nullopt};

// The command's name, usage hint and description in the current interface language.
harness::HarnessCommandSpec coding_command_spec(const CodingCommandTexts& texts);

class CodingCommand : public harness::Command {
public:
    explicit CodingCommand(const CodingCommandTexts& texts) : texts_(texts) {}

    harness::HarnessCommandSpec spec() const override { return coding_command_spec(texts_); }
    // Only an agent without a parent: the session's own, never a delegated member.
    bool accepts(const harness::Agent& agent) const override { return !agent.parent_session_id().has_value(); }

private:
    CodingCommandTexts texts_;
};

}  // namespace quorvel::coding::host_rows
