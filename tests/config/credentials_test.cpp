// Credential resolution of entries and accounts, environment references and effort filtering.
#include "config/credentials.hpp"

#include <gtest/gtest.h>
#include "support/env_of.hpp"


namespace quorvel::config {
namespace {

using test_support::env_of;

// Checks how an API key is found and how a reasoning effort is filtered, using tables of inputs
// and expected results. Environment variables come from env_of, so the results do not depend on
// the machine running the tests. References are expanded first, and a key that ends up blank gives
// way to the environment variables, tried in a fixed order. Provider entries and accounts are
// tested separately because accounts also consult a variable of their preset.
TEST(ExpandEnvRefs, Table) {
    auto env = env_of({{"A", "alpha"}, {"BLANK", "  "}, {"EMPTY", ""}});
    struct Case { std::string_view in, out; };
    // A fallback after :- replaces a blank value as well as a missing one, while a plain reference
    // keeps the blanks. A missing closing brace lets the reference run to the end of the text. A
    // dollar sign that no valid name follows stays as it is, so in a$$A only the second one starts
    // a reference.
    const Case cases[] = {
        {"${A}", "alpha"},
        {"x-${A}-y", "x-alpha-y"},
        {"${MISSING}", ""},
        {"${MISSING:-fallback}", "fallback"},
        {"${BLANK:-fallback}", "fallback"},
        {"${A:-fallback}", "alpha"},
        {"${A", "alpha"},
        {"pre${MISSING:-d", "pred"},
        {"$A", "alpha"},
        {"$A.b", "alpha.b"},
        {"$BLANK|", "  |"},
        {"$EMPTY|", "|"},
        {"$MISSING|", "|"},
        {"$1x", "$1x"},
        {"cost $", "cost $"},
        {"$-", "$-"},
        {"a$$A", "a$alpha"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_env_refs(c.in, env), c.out) << c.in;
}

ProviderConfig provider(std::string type, std::optional<std::string> key) {
    ProviderConfig p;
    p.type = std::move(type);
    p.model = "m";
    // Without a key the field stays unset, which the tables below list separately from an empty
    // key.
    if (key) p.api_key = Secret(std::move(*key));
    return p;
}

TEST(ResolveProviderApiKey, StepsInOrder) {
    auto env = env_of({{"MY_KEY", "from-var"},
                       {"BLANK_KEY", " "},
                       {"ANTHROPIC_API_KEY", "anthropic-var"},
                       {"QUORVEL_API_KEY", "quorvel-var"}});
    struct Case { std::string type; std::optional<std::string> key; std::optional<std::string> want; };
    // A key is trimmed, and if it names a set variable that variable's value is used; an unset
    // name is taken as the key itself. When the outcome is blank, claude falls back to
    // ANTHROPIC_API_KEY. The openai and groq cases have no variable of their own here and reach
    // QUORVEL_API_KEY.
    const Case cases[] = {
        {"openai", "  sk-literal  ", "sk-literal"},
        {"openai", "MY_KEY", "from-var"},
        {"openai", "UNSET_NAME", "UNSET_NAME"},
        {"claude", "BLANK_KEY", "anthropic-var"},
        {"claude", "${UNSET}", "anthropic-var"},
        {"claude", "${UNSET:-dflt}", "dflt"},
        {"openai", "Bearer ${MY_KEY}", "Bearer from-var"},
        {"claude", "", "anthropic-var"},
        {"claude", std::nullopt, "anthropic-var"},
        {"openai", "   ", "quorvel-var"},
        {"groq", std::nullopt, "quorvel-var"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_provider_api_key(provider(c.type, c.key), env), c.want)
            << c.type << " " << c.key.value_or("<unset>");
    }
    EXPECT_EQ(resolve_provider_api_key(provider("openai", std::nullopt), env_of({})), std::nullopt);
}

TEST(ResolveAccountApiKey, PresetThenDialectThenQuorvel) {
    ProviderAccountConfig account;
    account.provider = "deepseek";
    const ProviderPreset& deepseek = preset_or_default("deepseek");
    EXPECT_EQ(resolve_account_api_key(account, deepseek,
                                      env_of({{"DEEPSEEK_API_KEY", "ds"}, {"OPENAI_API_KEY", "oa"}})),
              "ds");
    // A variable holding only blanks counts as unset, so the search moves on from the preset's
    // variable to the dialect's.
    EXPECT_EQ(resolve_account_api_key(account, deepseek,
                                      env_of({{"DEEPSEEK_API_KEY", " "}, {"OPENAI_API_KEY", "oa"}})),
              "oa");
    EXPECT_EQ(resolve_account_api_key(account, deepseek, env_of({{"QUORVEL_API_KEY", "q"}})), "q");

    ProviderAccountConfig generic;
    generic.provider = "openai-compatible";
    generic.api_key = Secret("");
    // An authorization header is not taken as a key: the result stays empty although a bearer
    // value is present.
    generic.headers = {{"authorization", "Bearer h"}};
    EXPECT_EQ(resolve_account_api_key(generic, preset_or_default(generic.provider), env_of({})),
              std::nullopt);

    account.api_key = Secret("${MISSING}");
    // The reference expands to nothing, which counts as no key, and with DEEPSEEK_API_KEY unset
    // the next variable supplies it.
    EXPECT_EQ(resolve_account_api_key(account, deepseek, env_of({{"OPENAI_API_KEY", "oa"}})), "oa");
}

TEST(SupportedReasoningEffort, Table) {
    using Levels = std::optional<std::vector<std::string>>;
    struct Case { std::optional<std::string> effort; Levels levels; std::optional<std::string> want; };
    // Efforts are compared without regard to case or surrounding blanks, but returned exactly as
    // given. A list that is empty or holds no known level, such as fast and slow, restricts
    // nothing. Auto passes whatever the list says, and an unknown word such as turbo is dropped
    // even without a list.
    const Case cases[] = {
        {"High", Levels{{"low", "high"}}, "High"},
        {"medium", Levels{{"low", "high"}}, std::nullopt},
        {"medium", std::nullopt, "medium"},
        {"xhigh", Levels{{"low", "high"}}, std::nullopt},
        {"xhigh", std::nullopt, "xhigh"},
        {"medium", Levels{{"fast", "slow"}}, "medium"},
        {"medium", Levels{std::vector<std::string>{}}, "medium"},
        {" AUTO ", Levels{{"low"}}, " AUTO "},
        {"max", Levels{{" MAX "}}, "max"},
        {"turbo", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(supported_reasoning_effort(c.effort, c.levels), c.want) << c.effort.value_or("<unset>");
    }
}

}  // namespace
}  // namespace quorvel::config
