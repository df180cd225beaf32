// Reading prompts for the automatic skill selection: cleaning, the phrase rules and the budgets.
#include "harness/skills/auto_load/prompt.hpp"

#include <gtest/gtest.h>

namespace quorvel::harness::skills::auto_load {

TEST(AutoLoadPrompt, CleaningDropsQuotedMaterialAndLowerCases) {
    struct Case {
        std::string_view prompt;
        std::string_view cleaned;
    };
    const Case cases[] = {
        {"  Hello \"x\" World  \n```\nin fence\n```\n> quoted\nIt's \u2018a\u2019 Test",
         "hello  world\nit's  test\n"},
        // A fence closes only on its own three characters.
        {"~~~\n```\ntest failed\n~~~\nafter", "after\n"},
        // A quotation never spans lines: the unclosed one drops the rest of its line only.
        {"see \"abc\ntests failed", "see \ntests failed\n"},
        {"\u201cBuild Failed\u201d and `panic:` ok", " and  ok\n"},
        {"", ""},
        {"ÄB", "äb\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_prompt(c.prompt), c.cleaned) << c.prompt;
}

TEST(AutoLoadPrompt, PhraseRulesDecideWhetherAPromptAsksForDebugging) {
    struct Case {
        std::string_view prompt;
        std::optional<Reason> reason;  // none: reads like a debugging request
    };
    const Case cases[] = {
        {"please fix the failing test", std::nullopt},
        {"please check why it fails", std::nullopt},  // bug word with a help question
        {"Please FIX the crash", std::nullopt},
        {"翻译后再修复这个报错", std::nullopt},          // the opening is followed by 后; intent outweighs 翻译
        {"帮我翻译之后修复这个报错", std::nullopt},
        {"debug the login flow, it is wrong", std::nullopt},
        {"it's wrong, why does it crash", std::nullopt},  // an apostrophe inside a word opens no quote
        {"translate this error message", Reason::SimpleTask},
        {"can you rename the error class", Reason::SimpleTask},
        {"请帮我总结一下这个报错", Reason::SimpleTask},
        {"fix typo in the error text", Reason::SimpleTask},          // documentation only
        {"format only, the build failed", Reason::SimpleTask},       // simple word, no intent
        {"[no-auto-skills] fix the crash, tests failed", Reason::UserOptOut},
        {"Fix the crash but DON'T USE SKILL", Reason::UserOptOut},
        {"look at `test failed` here", Reason::NoConfidentMatch},
        {"what about this:\n```\ntraceback (most recent call last)\n```", Reason::NoConfidentMatch},
        {"> build failed\nwhat now", Reason::NoConfidentMatch},
        {"\u201ctest failed\u201d is what it says", Reason::NoConfidentMatch},
        {"the login flow is wrong", Reason::NoConfidentMatch},       // bug word alone
        {"prefix the error message", Reason::NoConfidentMatch},      // "fix " inside a word
        {"add a new endpoint", Reason::NoConfidentMatch},
    };
    for (const Case& c : cases) EXPECT_EQ(judge_prompt(clean_prompt(c.prompt)), c.reason) << c.prompt;
}

TEST(AutoLoadPrompt, ContextBudgetFollowsTheModelWindow) {
    struct Case {
        std::optional<std::uint32_t> window;
        std::size_t budget;
    };
    const Case cases[] = {
        {200000, 16384}, {64000, 8000}, {std::nullopt, 8192}, {0, 8192}, {131072, 16384}, {100, 12},
    };
    for (const Case& c : cases) EXPECT_EQ(context_budget(c.window), c.budget) << c.window.value_or(0);
}

TEST(AutoLoadPrompt, InjectionNamesTheSkillAndGrantsNothing) {
    const std::string injected = injection_text("debugging", "Step 1");
    EXPECT_EQ(injected,
              "Automatically loaded static skill: debugging. Follow its workflow for this task; it grants no tool "
              "permissions.\n\nStep 1");
    EXPECT_TRUE(is_auto_loaded(injected));
    EXPECT_FALSE(is_auto_loaded("Step 1"));
}

}  // namespace quorvel::harness::skills::auto_load
