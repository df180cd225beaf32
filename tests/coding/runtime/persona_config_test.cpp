// Persona configuration: defaults, both JSON forms, wrong types and members given twice.
#include "coding/runtime/persona_config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorvel::coding::runtime {
namespace {

TEST(PersonaConfig, Reads) {
    struct Case {
        const char* json;
        PersonaConfig want;
    };
    // Default-constructed, so the rows compare parsed input with the struct's own defaults; the
    // checks after the loop pin what those are.
    PersonaConfig defaults;
    PersonaConfig full;
    full.system_prompt = "be terse";
    full.prompt_overrides.replace = "r";
    full.prompt_overrides.append = "a";
    full.model = "fast";
    full.product = "Acme";
    full.provider = "Cloud";
    PersonaConfig append_only;
    append_only.prompt_overrides.append = "more";
    // Covers the object form and the positional array form, whose order is system prompt,
    // overrides, model, product, provider. Unknown keys are ignored, `null` leaves the default,
    // and an array may stop early: `[null, {"append": "more"}]` sets just the append text. The two
    // forms can be mixed, an object nested in an array.
    const Case cases[] = {
        {R"({})", defaults},
        {R"({"other": 1, "model": null})", defaults},
        {R"({"prompt_overrides": {"append": "more"}})", append_only},
        {R"({"system_prompt":"be terse","prompt_overrides":{"replace":"r","append":"a"},"model":"fast",
             "product":"Acme","provider":"Cloud"})",
         full},
        {R"(["be terse", ["r", "a"], "fast", "Acme", "Cloud"])", full},
        {R"([null, {"append": "more"}])", append_only},
    };
    for (const Case& c : cases) {
        auto read = parse_persona_config(c.json);
        ASSERT_TRUE(read) << c.json << ": " << read.error().to_string();
        EXPECT_EQ(*read, c.want) << c.json;
    }
    // Product and provider have non-empty defaults, so leaving them out does not give an empty
    // string.
    EXPECT_EQ(defaults.product, "Quorvel");
    EXPECT_EQ(defaults.provider, "Verrow");
    EXPECT_FALSE(defaults.prompt_overrides.replace);
}

TEST(PersonaConfig, Errors) {
    struct Case {
        const char* json;
        const char* fragment;
    };
    // `fragment` is a part of the message, not all of it. A repeated key is an error at the top
    // level and inside the overrides, even where the values differ. Six array elements are one
    // more than the five fields, so they are refused even though each is `null`.
    const Case cases[] = {
        {R"("persona")", "expected struct PersonaConfig"},
        {R"({"prompt_overrides": 3})", "expected struct PromptOverrides"},
        {R"({"model": 5})", "`model`"},
        {R"({"model": "a", "model": "b"})", "duplicate key"},
        {R"({"prompt_overrides": {"append": "x", "append": "y"}})", "duplicate key"},
        {R"([null, null, null, null, null, null])", "expected struct PersonaConfig with 5 elements"},
    };
    for (const Case& c : cases) {
        auto read = parse_persona_config(c.json);
        ASSERT_FALSE(read) << c.json;
        EXPECT_NE(read.error().to_string().find(c.fragment), std::string::npos)
            << c.json << ": " << read.error().to_string();
    }
}

TEST(NewSession, Reads) {
    using Json = nlohmann::ordered_json;
    // The values stand in the order of the array form: persona, cwd, model, permission mode,
    // context. Both forms below must produce this same value, with a `null` model read as absent.
    NewSession want{"coder", "/work", std::nullopt, "plan", "ctx"};
    auto object = read_new_session(Json::parse(
        R"({"persona":"coder","cwd":"/work","model":null,"permission_mode":"plan","context":"ctx"})"));
    ASSERT_TRUE(object) << object.error().to_string();
    EXPECT_EQ(*object, want);
    auto array = read_new_session(Json::parse(R"(["coder", "/work", null, "plan", "ctx"])"));
    ASSERT_TRUE(array) << array.error().to_string();
    EXPECT_EQ(*array, want);

    const char* bad[] = {
        R"({"cwd": "/work", "permission_mode": "plan"})",       // persona missing
        R"({"persona": "coder"})",                              // permission_mode missing
        R"({"persona": "coder", "permission_mode": 1})",
        R"(7)",
    };
    for (const char* json : bad) EXPECT_FALSE(read_new_session(Json::parse(json))) << json;
    EXPECT_NE(read_new_session(Json(7)).error().to_string().find("expected struct NewSession"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::coding::runtime

namespace quorvel::coding::runtime {
namespace {

TEST(PersonaConfig, RowDecoderDefaultsAndNamesItsFailures) {
    using Json = nlohmann::ordered_json;
    // A JSON null and an empty object both decode to the defaults, so a row without any
    // configuration is not an error.
    auto none = decode_persona_config(Json());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, PersonaConfig{});
    auto empty = decode_persona_config(Json::object());
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, *none);
    auto model_in_use = decode_persona_config(Json::parse(R"({"model": "", "extra": true})"));
    ASSERT_TRUE(model_in_use);
    // An empty string is a model that is set. It must not be folded into the absent case.
    EXPECT_EQ(model_in_use->model, std::optional<std::string>(""));
    auto six = decode_persona_config(Json::parse(R"([null, null, null, null, null, null])"));
    ASSERT_FALSE(six);
    // `rfind` with position 0 can match only at the very start, so this checks that the message
    // begins with the prefix.
    EXPECT_EQ(six.error().message().rfind("persona row config: ", 0), 0U) << six.error().message();
}

}  // namespace
}  // namespace quorvel::coding::runtime
