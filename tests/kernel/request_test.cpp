// Request options and tool definitions: JSON forms and effort words.
#include "kernel/request.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kernel/effort.hpp"

namespace quorvel::kernel {
namespace {

using Json = nlohmann::ordered_json;

TEST(ChatOptionsJson, ExactBytesWithAndWithoutLoopGuard) {
    ChatOptions o;
    // Three absent options are written as null, but the loop guard key is left out altogether.
    // When set, it stands between temperature and tool choice.
    EXPECT_EQ(to_json(o).dump(),
              R"({"reasoning_effort":null,"max_tokens":null,"temperature":null,"tool_choice":"Auto"})");

    o.reasoning_effort = ReasoningEffort::XHigh;
    o.max_tokens = 4096;
    // Must be written as 0.7; going through double would print the extra digits of the float.
    o.temperature = 0.7f;
    o.reasoning_loop_guard = ReasoningLoopConfig{false, 32, 1024, 4, 1024};
    o.tool_choice = ToolChoice::specific("todowrite");
    EXPECT_EQ(to_json(o).dump(),
              R"({"reasoning_effort":"XHigh","max_tokens":4096,"temperature":0.7,)"
              R"("reasoning_loop_guard":{"enabled":false,"min_period":32,"max_period":1024,)"
              R"("min_repeats":4,"min_repeated_chars":1024},"tool_choice":{"Specific":"todowrite"}})");

    auto back = chat_options_from_json(to_json(o));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, o);
}

TEST(ChatOptionsJson, PatchWritesOnlyWhatItSetsLoopGuardFirst) {
    struct Case {
        const char* name;
        ChatOptionsPatch patch;
        const char* expected;
    };
    // A patch leaves out what it does not set, where the full options write null, so an empty
    // patch is an empty object. The initialisers follow the patch's field order, guard first,
    // which is also the order of the written keys.
    const Case cases[] = {
        {"empty", {}, "{}"},
        {"effort only", {std::nullopt, ReasoningEffort::XHigh, std::nullopt, std::nullopt},
         R"({"reasoning_effort":"XHigh"})"},
        {"all", {ReasoningLoopConfig{false, 8, 16, 2, 64}, ReasoningEffort::Max, 512u, 0.3f},
         R"({"reasoning_loop_guard":{"enabled":false,"min_period":8,"max_period":16,"min_repeats":2,)"
         R"("min_repeated_chars":64},"reasoning_effort":"Max","max_tokens":512,"temperature":0.3})"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_json(c.patch).dump(), c.expected) << c.name;
}

TEST(ChatOptionsJson, FieldWritersWriteNullWhenAbsent) {
    Json j = Json::object();
    // These writers always add the key, with null for an absent value. The full options, by
    // contrast, drop an absent guard, so the two forms are not interchangeable.
    chat_options::write_effort_field(j, "e", std::nullopt);
    chat_options::write_loop_guard_field(j, "g", std::nullopt);
    chat_options::write_effort_field(j, "low", ReasoningEffort::Low);
    chat_options::write_loop_guard_field(j, "guard", ReasoningLoopConfig{});
    EXPECT_EQ(j.dump(), R"({"e":null,"g":null,"low":"Low","guard":{"enabled":true,"min_period":32,)"
                        R"("max_period":1024,"min_repeats":4,"min_repeated_chars":1024}})");
}

TEST(ChatOptionsJson, ToolChoiceForms) {
    // Choices without a name are plain strings. A specific tool needs its name as well and becomes
    // an object with a single key.
    const std::pair<ToolChoice, const char*> cases[] = {
        {ToolChoice{}, R"("Auto")"},
        {ToolChoice{ToolChoice::Kind::None, {}}, R"("None")"},
        {ToolChoice{ToolChoice::Kind::Required, {}}, R"("Required")"},
        {ToolChoice::specific("grep"), R"({"Specific":"grep"})"},
    };
    for (const auto& [choice, text] : cases) {
        EXPECT_EQ(to_json(choice).dump(), text);
        auto back = tool_choice_from_json(Json::parse(text));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, choice);
    }
    // Unknown words are refused and do not fall back to "Auto". The same goes for a tool name that
    // is not a string.
    EXPECT_FALSE(tool_choice_from_json(Json::parse(R"("Sometimes")")));
    EXPECT_FALSE(tool_choice_from_json(Json::parse(R"({"Specific":1})")));
}

TEST(LoopConfigJson, MissingFieldsTakeTheirDefaults) {
    // A partial record is filled field by field from the defaults. The second case shows that a
    // guard which does not mention "enabled" is switched on.
    auto c = loop_config_from_json(Json::parse(R"({"enabled":false})"));
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, (ReasoningLoopConfig{false, 32, 1024, 4, 1024}));
    c = loop_config_from_json(Json::parse(R"({"min_repeats":6})"));
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, (ReasoningLoopConfig{true, 32, 1024, 6, 1024}));
}

TEST(ReasoningEffortNames, WordsAndJson) {
    // Each level has two spellings: the lower-case word and the capitalised JSON name. They are
    // checked side by side because neither reader may accept the other's form by accident.
    const std::tuple<ReasoningEffort, const char*, const char*> cases[] = {
        {ReasoningEffort::Low, "low", "Low"},      {ReasoningEffort::Medium, "medium", "Medium"},
        {ReasoningEffort::High, "high", "High"},   {ReasoningEffort::XHigh, "xhigh", "XHigh"},
        {ReasoningEffort::Max, "max", "Max"},
    };
    for (const auto& [effort, word, json] : cases) {
        EXPECT_EQ(effort_word(effort), word);
        EXPECT_EQ(to_json(effort).get<std::string>(), json);
        auto back = effort_from_json(Json(json));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, effort);
    }
    EXPECT_FALSE(effort_from_json(Json("xhigh")));  // the configuration word is not the JSON name
}

TEST(ParseEffortLevel, Table) {
    // White space is skipped at the front but not at the end, so " High" is accepted and "high "
    // is not. The rest must match a whole word, which rules out "maximum". Unknown, empty and
    // absent text all give no level, so a caller cannot tell them apart from the result.
    const std::pair<std::optional<std::string_view>, std::optional<ReasoningEffort>> cases[] = {
        {" High", ReasoningEffort::High},
        {"high ", std::nullopt},
        {"XHIGH", ReasoningEffort::XHigh},
        {"maximum", std::nullopt},
        {"low", ReasoningEffort::Low},
        {"\t\n medium", ReasoningEffort::Medium},
        {"\u3000max", ReasoningEffort::Max},  // ideographic space is Unicode white space
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
        {"ＨＩＧＨ", std::nullopt},  // only ASCII letters fold
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_effort_level(text), expected) << text.value_or("<none>");
    }
}

TEST(ToolDefJson, SchemaIsEmbeddedAsJson) {
    // The schema is held as text but written as a JSON object, not as a quoted string. The text
    // here is already compact and its keys stay in the order given, so reading it back can produce
    // the same characters and the comparison below holds.
    ToolDef d{"grep", "Search files", R"({"type":"object","properties":{}})"};
    EXPECT_EQ(to_json(d).dump(),
              R"({"name":"grep","description":"Search files","parameters":{"type":"object","properties":{}}})");
    auto back = tool_def_from_json(to_json(d));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
}

}  // namespace
}  // namespace quorvel::kernel
