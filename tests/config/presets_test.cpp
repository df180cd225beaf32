// The built-in provider presets and the dialect words of legacy entries.
#include "config/presets.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvel::config {
namespace {

// The table pins the order of the catalogue as well as its contents, because rows are compared by
// index. Adding, removing or moving a preset means making the same change here.
TEST(Presets, CatalogueTable) {
    struct Row {
        std::string_view id, display;
        Protocol protocol;
        // Empty when the preset names no environment variable for its key.
        std::optional<std::string_view> env;
    };
    const Row rows[] = {
        {"deepseek", "DeepSeek", Protocol::openai, "DEEPSEEK_API_KEY"},
        {"zhipu", "Zhipu AI", Protocol::openai, "ZHIPUAI_API_KEY"},
        {"zhipu-coding", "Zhipu AI Coding Plan", Protocol::openai, "ZHIPUAI_API_KEY"},
        {"openrouter", "OpenRouter", Protocol::openai, "OPENROUTER_API_KEY"},
        {"taotoken", "TaoToken", Protocol::openai, std::nullopt},
        {"minimax", "MiniMax", Protocol::openai, "MINIMAX_API_KEY"},
        {"minimax-token-plan", "MiniMax Token Plan", Protocol::openai, "MINIMAX_TOKEN_PLAN_API_KEY"},
        {"moonshot", "Moonshot AI", Protocol::openai, "MOONSHOT_API_KEY"},
        {"aliyun", "Alibaba Cloud Model Studio", Protocol::openai, "DASHSCOPE_API_KEY"},
        {"xiaomi-mimo", "Xiaomi MiMo", Protocol::openai, "MIMO_API_KEY"},
        {"longcat", "LongCat", Protocol::openai, "LONGCAT_API_KEY"},
        {"volcengine", "Volcengine Ark", Protocol::openai, "ARK_API_KEY"},
        {"volcengine-coding", "Volcengine Ark Coding Plan", Protocol::openai, "ARK_CODING_API_KEY"},
        {"siliconflow", "SiliconFlow", Protocol::openai, "SILICONFLOW_API_KEY"},
        {"deepseek-messages", "DeepSeek (Messages API)", Protocol::deepseek_messages, "DEEPSEEK_API_KEY"},
        {"verrow", "Verrow", Protocol::openai, std::nullopt},
        {"opencode", "OpenCode Zen (OpenAI-compatible)", Protocol::openai, "OPENCODE_API_KEY"},
        {"openai", "OpenAI", Protocol::openai, "OPENAI_API_KEY"},
        {"anthropic", "Anthropic", Protocol::anthropic, "ANTHROPIC_API_KEY"},
        {"ollama", "Ollama", Protocol::ollama, std::nullopt},
        {"openai-compatible", "OpenAI-compatible endpoint", Protocol::openai, std::nullopt},
        {"anthropic-compatible", "Anthropic-compatible endpoint", Protocol::anthropic, std::nullopt},
        {"openai-responses", "OpenAI Responses endpoint", Protocol::responses, "OPENAI_API_KEY"},
    };
    auto presets = provider_presets();
    // This must stop the test on a mismatch, since the loop below uses the index of a preset to
    // read `rows`.
    ASSERT_EQ(presets.size(), std::size(rows));
    for (std::size_t i = 0; i < presets.size(); ++i) {
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(presets[i].id, rows[i].id);
        EXPECT_EQ(presets[i].display_name, rows[i].display);
        EXPECT_EQ(presets[i].protocol, rows[i].protocol);
        EXPECT_EQ(presets[i].api_key_env, rows[i].env);
        // The two generic presets have no address of their own, so the user has to supply one.
        // Every other row must have a default, including those without a key variable.
        bool generic = rows[i].id == "openai-compatible" || rows[i].id == "anthropic-compatible";
        EXPECT_EQ(presets[i].default_base_url.has_value(), !generic);
        // Comparing addresses requires the lookup to return the very element in the list, not a
        // copy. It also catches a repeated id, since one id cannot lead to two elements.
        EXPECT_EQ(find_preset(rows[i].id), &presets[i]);
    }
}

// Ids match exactly: "DeepSeek" fails on case and "deepseek " on its trailing space. find_preset
// reports the miss as null, while preset_or_default hides it behind the generic preset, so a
// caller that must notice a mistyped id needs the former.
TEST(Presets, UnknownIdsFallBackToOpenAiCompatible) {
    for (std::string_view id : {"DeepSeek", "", "deepseek ", "nope"}) {
        EXPECT_EQ(find_preset(id), nullptr) << id;
        const ProviderPreset& preset = preset_or_default(id);
        EXPECT_EQ(preset.id, "openai-compatible");
        // The fallback brings neither an address nor a key variable, so code using it must cope
        // with both being absent.
        EXPECT_FALSE(preset.default_base_url);
        EXPECT_FALSE(preset.api_key_env);
    }
    // A known id must not fall back; its protocol differs from that of the generic preset, which
    // makes a wrong fallback visible.
    EXPECT_EQ(preset_or_default("anthropic").protocol, Protocol::anthropic);
}

TEST(Presets, ProtocolWordsAndDialectVariables) {
    EXPECT_EQ(protocol_word(Protocol::deepseek_messages), "deepseek-messages");
    EXPECT_EQ(protocol_word(Protocol::responses), "responses");
    EXPECT_EQ(protocol_credential_variable(Protocol::responses), "OPENAI_API_KEY");
    // The variable depends on the protocol alone. This one has a name here although the
    // catalogue's ollama preset lists none, so the two lookups are not interchangeable.
    EXPECT_EQ(protocol_credential_variable(Protocol::ollama), "OLLAMA_API_KEY");
    EXPECT_EQ(protocol_credential_variable(Protocol::deepseek_messages), "DEEPSEEK_API_KEY");
}

// Old type words map to a preset id and, separately, to a key variable. An unknown word such as
// "groq" still gives "openai" but no variable, so only the second result tells it from a real
// "openai". Matching is exact, so "Anthropic" and " openai" count as unknown.
TEST(LegacyType, DialectWordTable) {
    // The `protocol` column holds the expected preset id, which can differ from the protocol's own
    // word: "responses" becomes "openai-responses".
    struct Row { std::string_view type, protocol; std::optional<std::string_view> env; };
    const Row rows[] = {
        {"anthropic", "anthropic", "ANTHROPIC_API_KEY"},
        {"claude", "anthropic", "ANTHROPIC_API_KEY"},
        {"Anthropic", "openai", std::nullopt},
        {"deepseek-messages", "deepseek-messages", "DEEPSEEK_API_KEY"},
        {"ollama", "ollama", "OLLAMA_API_KEY"},
        {"responses", "openai-responses", "OPENAI_API_KEY"},
        {"opencode", "opencode", "OPENCODE_API_KEY"},
        {"openai", "openai", "OPENAI_API_KEY"},
        {"openai-compat", "openai", "OPENAI_API_KEY"},
        {"openai_compat", "openai", "OPENAI_API_KEY"},
        {" openai", "openai", std::nullopt},
        {"groq", "openai", std::nullopt},
    };
    // Both functions are checked on the same word, because a new alias added to only one of them
    // would pair a preset with the wrong key variable or none.
    for (const auto& r : rows) {
        EXPECT_EQ(legacy_type_preset(r.type), r.protocol) << r.type;
        EXPECT_EQ(legacy_type_credential_variable(r.type), r.env) << r.type;
    }
}

}  // namespace
}  // namespace quorvel::config
