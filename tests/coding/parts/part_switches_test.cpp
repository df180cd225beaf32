// The switch readers of the parts assembly: every listed word, spaces, unknown words and absence.
#include "coding/parts/part_switches.hpp"

#include <gtest/gtest.h>

#include "support/env_of.hpp"

namespace quorvel::coding::parts {
namespace {

using test_support::env_of;

// One row for a switch read from an environment snapshot. An unset variable is kept apart from an
// empty one because the two can give different results: for the question tool, unset means on and
// empty means off.
struct EnvSwitchCase {
    std::optional<std::string> value;  // none: unset
    bool expected;
};

// For an absent value the snapshot lacks the variable altogether, rather than holding it with
// empty text.
EnvSnapshot env_with(const char* name, const std::optional<std::string>& value) {
    if (!value) return env_of({});
    return env_of({{name, *value}});
}

// Blank text switches the tool off, and the off words match in any case with spaces around them.
// "no" is not one of them, so it leaves the tool on, as does a byte that is not valid UTF-8.
TEST(PartSwitches, RequestUserInputIsOnUnlessAnOffWordOrBlank) {
    const EnvSwitchCase cases[] = {
        {std::nullopt, true}, {"", false},     {"   ", false},    {"0", false},   {" OFF ", false},
        {"False", false},     {"no", true},    {"1", true},       {"yes", true},  {std::string("\xff"), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request_user_input_enabled(env_with("QUORVEL_REQUEST_USER_INPUT", c.value)), c.expected)
            << (c.value ? "'" + *c.value + "'" : "unset");
}

// Blank text falls back to the default here, unlike for the question tool. "yes" and "no" are not
// flag words either, so they leave the default as it is.
TEST(PartSwitches, TodoFollowsTheFlagWordsElseTheDefault) {
    struct Case {
        std::optional<std::string> value;
        bool default_on;
        bool expected;
    };
    const Case cases[] = {
        {std::nullopt, true, true}, {std::nullopt, false, false}, {"off", true, false}, {" 0 ", true, false},
        {"ON", false, true},        {"1", false, true},           {"", true, true},     {"", false, false},
        {"no", true, true},         {"yes", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(todo_tool_setting(c.default_on, env_with("QUORVEL_TODO", c.value)), c.expected)
            << (c.value ? "'" + *c.value + "'" : "unset") << " default " << c.default_on;
}

// A start that did not ask for subagents can't be overruled by the variable, not even with "1".
// Once requested, blank text and "no" switch them off, while an unknown word such as "maybe"
// leaves them on.
TEST(PartSwitches, SubagentSwitchNeedsTheRequestAndNoOffWord) {
    struct Case {
        bool requested;
        std::optional<std::string_view> value;
        bool expected;
    };
    const Case cases[] = {
        {false, std::nullopt, false}, {false, "1", false},  {true, std::nullopt, true}, {true, "no", false},
        {true, " No ", false},        {true, "", false},    {true, "off", false},       {true, "0", false},
        {true, "yes", true},          {true, "maybe", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(subagent_switch(c.requested, c.value), c.expected)
            << c.requested << " " << (c.value ? std::string(*c.value) : "unset");
}

// The override must be a whole number that fits in 32 bits: 4294967295 is taken, while 4294967296,
// "-1" and "7x" leave the configured 9 in place. Zero is a valid override. A concurrency of 0
// becomes 1 even when the variable is unset.
TEST(PartSwitches, RoundLimitOverride) {
    struct Case {
        std::uint64_t max_concurrent;
        std::uint32_t max_rounds;
        std::optional<std::string_view> value;
        SubagentLimits expected;
    };
    const Case cases[] = {
        {0, 9, std::nullopt, {1, 9}},    {3, 9, " 7 ", {3, 7}},     {3, 9, "0", {3, 0}},
        {3, 9, "seven", {3, 9}},         {3, 9, "-1", {3, 9}},      {3, 9, "4294967296", {3, 9}},
        {3, 9, "4294967295", {3, 4294967295U}}, {3, 9, "", {3, 9}}, {5, 9, "7x", {5, 9}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(round_limit_override(c.max_concurrent, c.max_rounds, c.value), c.expected)
            << (c.value ? std::string(*c.value) : "unset");
}

TEST(PartSwitches, WebSearchProviderPrefersTheConfigurationAndIgnoresBlankText) {
    auto env = env_of({{"QUORVEL_WEB_SEARCH_PROVIDER", "tavily"}});
    // With both sources set, the configured name wins; the variable counts only when nothing is
    // configured.
    EXPECT_EQ(web_search_provider(std::string("exa"), env), "exa");
    EXPECT_EQ(web_search_provider(std::nullopt, env), "tavily");
    // A blank configured provider means the environment's own settings, not the variable.
    EXPECT_EQ(web_search_provider(std::string("   "), env), std::nullopt);
    EXPECT_EQ(web_search_provider(std::nullopt, env_of({{"QUORVEL_WEB_SEARCH_PROVIDER", "  "}})), std::nullopt);
    EXPECT_EQ(web_search_provider(std::nullopt, env_of({})), std::nullopt);
}

// The provider type is matched in any letter case, and the notice always spells it in lower case.
// Both the always setting and this provider type are needed to produce it.
TEST(PartSwitches, TodoEagerAlwaysOnOllamaGivesOneNotice) {
    const std::string notice = "[todo] eager=always is unsupported by provider type ollama; using preferred";
    EXPECT_EQ(todo_eager_notice(config::TodoEager::always, "ollama"), notice);
    EXPECT_EQ(todo_eager_notice(config::TodoEager::always, "OLLAMA"), notice);
    EXPECT_EQ(todo_eager_notice(config::TodoEager::always, "Ollama"), notice);
    EXPECT_EQ(todo_eager_notice(config::TodoEager::always, "openai"), std::nullopt);
    EXPECT_EQ(todo_eager_notice(config::TodoEager::preferred, "ollama"), std::nullopt);
    EXPECT_EQ(todo_eager_notice(config::TodoEager::auto_, "ollama"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::coding::parts
