// The acceptance test of a suggestion answer and the record look-alike check behind it.
#include <gtest/gtest.h>

#include "coding/next_prompt_suggestion/suggestion_acceptance.hpp"

namespace quorvel::coding::next_prompt_suggestion {
namespace {

TEST(PromptSuggestion, AnswersAcceptedOrRefused) {
    const std::string eighty(80, 'a');
    const std::string chinese = "请把这个函数改成异步版本然后补上单元测试并且更新文档说明一下";
    struct Case {
        std::string answer;
        std::optional<std::string> accepted;
    };
    const std::vector<Case> cases = {
        {"run the tests again", "run the tests again"},
        {"\"run the tests again\"", "run the tests again"},
        {"  \u201Cship it\u201D  ", "ship it"},
        {"run   the\u00A0tests", "run the tests"},
        {"ok", "ok"},
        {eighty, eighty},
        {"x", std::nullopt},
        {eighty + "b", std::nullopt},
        {"run the tests.", std::nullopt},
        {"run the tests\u3002", std::nullopt},
        {"run the tests;", std::nullopt},
        {"can you run the tests?", std::nullopt},
        {"ship it!", std::nullopt},
        {"use `make`", std::nullopt},
        {"fix issue #3", std::nullopt},
        {"**bold**", std::nullopt},
        {"<none>", std::nullopt},
        {"None", std::nullopt},
        {"No Suggestion", std::nullopt},
        {"Suggestion: run it", std::nullopt},
        {"next prompt: run it", std::nullopt},
        {"Thanks, that works", std::nullopt},
        {"Looks good to me", std::nullopt},
        {"I'll check it", std::nullopt},
        {"Here's the plan", std::nullopt},
        {"run it\n", std::nullopt},
        {"run\tit", std::nullopt},
        {"one two three four five six seven eight nine ten eleven twelve", "one two three four five six seven "
                                                                           "eight nine ten eleven twelve"},
        {"one two three four five six seven eight nine ten eleven twelve thirteen", std::nullopt},
        {"one two three four five six seven eight nine ten eleven twelve thirteen é",
         "one two three four five six seven eight nine ten eleven twelve thirteen é"},
        {chinese, chinese},
        {"{\"type\":\"message\"}", std::nullopt},
        {"\"[1, 2]\"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(accepted_suggestion(c.answer), c.accepted) << c.answer;
}

TEST(PromptSuggestion, RecordLookAlikes) {
    struct Case {
        const char* text;
        bool record;
    };
    const Case cases[] = {
        {"{\"a\":1}", true},
        {"  '[1]'  ", true},
        {"```JSON\n{\"type\":\"message\"}\n```", true},
        {"```jsonl {\"a\":1}", true},
        {"```ndjson\n[1]", true},
        {"``` \n`{`", true},
        {"\u201C {\"a\":1}\u201D", true},
        {"run {x}", false},
        {"```python\n{x}", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(looks_like_record(c.text), c.record) << c.text;
}

}  // namespace
}  // namespace quorvel::coding::next_prompt_suggestion
