// Listing dialects, the image guess and the default reasoning history, by name.
#include "capabilities/provider/model_family.hpp"

#include <gtest/gtest.h>

namespace quorvel::capabilities::provider {
namespace {

using reasoning::ReasoningHistory;

// Pins three decisions made from plain strings: which listing dialect a provider type means,
// whether a model is taken to accept images, and how earlier reasoning is treated by default. Each
// test walks a table and names the failing row, so a new rule is covered by adding a row.
TEST(ModelFamily, CanonicalKind) {
    struct Case { std::string_view type; std::optional<std::string_view> kind; };
    // Case and outer spaces are ignored, but the rest must match a known spelling whole:
    // openai-compat is accepted, while openai-responses gives no kind.
    const Case cases[] = {
        {"openai", "openai"},
        {"  OpenAI_Compat  ", "openai"},
        {"openai-compat", "openai"},
        {"Responses", "openai"},
        {"ollama", "ollama"},
        {"ANTHROPIC", "anthropic"},
        {"claude", std::nullopt},
        {"deepseek-messages", std::nullopt},
        {"openai-responses", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_kind(c.type), c.kind) << c.type;
}

TEST(ModelFamily, VisionGuess) {
    struct Case { std::string_view model; bool vision; };
    const Case cases[] = {
        {"org/qwen2.5-vl-72b", true},
        {"gpt-4o-mini", true},
        {"openai/gpt-4.1", false},
        {"Claude-Sonnet-4", true},
        {"vendor/claude-3-opus", true},
        {"GPT-4O", true},
        {"QWEN-VL-MAX", true},
        {"org/gpt-4o/", false},  // judged on the empty last part
        {"llama-3.1-70b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(model_supports_vision(c.model), c.vision) << c.model;
}

TEST(ModelFamily, DefaultReasoningHistory) {
    struct Case { std::string_view model, base_url; ReasoningHistory want; };
    // Rows where name and address disagree fix the precedence. deepseek-reasoner stays Exclude
    // even at a moonshot address, yet qwen3-coder, Preserve by name, turns to Include when the
    // address contains mimo in either case. A name and address that match nothing fall back to
    // Exclude, as llama-3 shows.
    const Case cases[] = {
        {"DeepSeek-R1-Distill", "https://api.example.test", ReasoningHistory::Exclude},
        {"deepseek-reasoner", "https://api.moonshot.cn/v1", ReasoningHistory::Exclude},
        {"deepseek-v4-pro", "https://api.example.test", ReasoningHistory::Include},
        {"DeepSeek-V3.2", "https://api.example.test", ReasoningHistory::Exclude},
        {"deepseek-flash", "https://api.example.test", ReasoningHistory::Include},
        {"kimi-k2", "https://api.example.test", ReasoningHistory::Include},
        {"Moonshot-v1-8k", "https://api.example.test", ReasoningHistory::Include},
        {"mimo-v2", "https://api.example.test", ReasoningHistory::Include},
        {"qwen3-coder", "https://api.example.test", ReasoningHistory::Preserve},
        {"qwen3-coder", "https://api.MiMo.example.test", ReasoningHistory::Include},
        {"some-model", "https://api.kimi.com/coding", ReasoningHistory::Include},
        {"GLM-4.6", "https://open.example.test", ReasoningHistory::Preserve},
        {"QwQ-32b", "https://api.example.test", ReasoningHistory::Preserve},
        {"llama-3", "https://api.example.test", ReasoningHistory::Exclude},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(default_reasoning_history(c.model, c.base_url), c.want) << c.model << " @ " << c.base_url;
    }
}

}  // namespace
}  // namespace quorvel::capabilities::provider
