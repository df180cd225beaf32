// The preset catalogue as a compiled table.
#include "config/presets.hpp"

#include <array>

#include "base/build_info.hpp"

namespace quorvel::config {
namespace {

using Proto = Protocol;
using Source = ModelSource;
// Answers lookups of built-in provider presets from one constexpr table, and maps protocols, model
// sources and legacy type words to fixed strings. find_preset scans the table by id and
// preset_or_default adds a fallback row; legacy_type_preset yields an id that either of them
// accepts. The returned views, spans and pointers refer to static data, so they stay valid for the
// whole run and callers free nothing.
constexpr std::optional<std::string_view> none = std::nullopt;

// Columns follow the field order of ProviderPreset. The size is written out: an extra row fails to
// compile, while removing a row and leaving 23 would put an entry with an empty id at the end,
// which find_preset("") would match. Row order matters too, because kDefaultPreset is a position.
constexpr std::array<ProviderPreset, 23> kPresets{{
    {"deepseek", "DeepSeek", Proto::openai, "https://api.deepseek.com/v1", "DEEPSEEK_API_KEY", true, Source::discovery_api},
    {"zhipu", "Zhipu AI", Proto::openai, "https://open.bigmodel.cn/api/paas/v4", "ZHIPUAI_API_KEY", true, Source::manual},
    {"zhipu-coding", "Zhipu AI Coding Plan", Proto::openai, "https://open.bigmodel.cn/api/coding/paas/v4", "ZHIPUAI_API_KEY", true, Source::manual},
    {"openrouter", "OpenRouter", Proto::openai, "https://openrouter.ai/api/v1", "OPENROUTER_API_KEY", true, Source::discovery_api},
    {"taotoken", "TaoToken", Proto::openai, "https://api.taotoken.net/api/v1", none, true, Source::manual},
    {"minimax", "MiniMax", Proto::openai, "https://api.minimaxi.com/v1", "MINIMAX_API_KEY", true, Source::manual},
    {"minimax-token-plan", "MiniMax Token Plan", Proto::openai, "https://api.minimax.io/v1", "MINIMAX_TOKEN_PLAN_API_KEY", true, Source::manual},
    {"moonshot", "Moonshot AI", Proto::openai, "https://api.moonshot.cn/v1", "MOONSHOT_API_KEY", true, Source::discovery_api},
    {"aliyun", "Alibaba Cloud Model Studio", Proto::openai, "https://dashscope.aliyuncs.com/compatible-mode/v1", "DASHSCOPE_API_KEY", true, Source::manual},
    {"xiaomi-mimo", "Xiaomi MiMo", Proto::openai, "https://api.xiaomimimo.com/v1", "MIMO_API_KEY", true, Source::manual},
    {"longcat", "LongCat", Proto::openai, "https://api.longcat.chat/openai/v1", "LONGCAT_API_KEY", true, Source::discovery_api},
    {"volcengine", "Volcengine Ark", Proto::openai, "https://ark.cn-beijing.volces.com/api/v3", "ARK_API_KEY", true, Source::manual},
    {"volcengine-coding", "Volcengine Ark Coding Plan", Proto::openai, "https://ark.cn-beijing.volces.com/api/coding/v3", "ARK_CODING_API_KEY", true, Source::manual},
    {"siliconflow", "SiliconFlow", Proto::openai, "https://api.siliconflow.cn/v1", "SILICONFLOW_API_KEY", true, Source::discovery_api},
    {"deepseek-messages", "DeepSeek (Messages API)", Proto::deepseek_messages, "https://api.deepseek.com/anthropic", "DEEPSEEK_API_KEY", true, Source::manual},
    {"verrow", "Verrow", Proto::openai, build::kModelGatewayBaseUrl, none, true, Source::discovery_api},
    {"opencode", "OpenCode Zen (OpenAI-compatible)", Proto::openai, "https://opencode.ai/zen/v1", "OPENCODE_API_KEY", true, Source::manual},
    {"openai", "OpenAI", Proto::openai, "https://api.openai.com/v1", "OPENAI_API_KEY", true, Source::discovery_api},
    {"anthropic", "Anthropic", Proto::anthropic, "https://api.anthropic.com", "ANTHROPIC_API_KEY", true, Source::manual},
    {"ollama", "Ollama", Proto::ollama, build::kOllamaDefaultBaseUrl, none, false, Source::discovery_api},
    {"openai-compatible", "OpenAI-compatible endpoint", Proto::openai, none, none, true, Source::manual},
    {"anthropic-compatible", "Anthropic-compatible endpoint", Proto::anthropic, none, none, true, Source::manual},
    {"openai-responses", "OpenAI Responses endpoint", Proto::responses, "https://api.openai.com/v1", "OPENAI_API_KEY", true, Source::manual},
}};

// Counted from zero, so this is the 21st row. Adding or removing a row above it means changing
// this number, or preset_or_default hands out a neighbouring preset.
constexpr std::size_t kDefaultPreset = 20;  // openai-compatible

}  // namespace

std::string_view protocol_word(Protocol protocol) {
    switch (protocol) {
    case Protocol::openai: return "openai";
    case Protocol::anthropic: return "anthropic";
    case Protocol::deepseek_messages: return "deepseek-messages";
    case Protocol::ollama: return "ollama";
    case Protocol::responses: return "responses";
    }
    // Reached only by a value outside the enum. With no default label above, compilers that check
    // switches can warn about an enumerator added without a case.
    return "openai";
}

// Goes by dialect alone, so it can differ from a preset's api_key_env: the moonshot row uses the
// openai protocol, which gives OPENAI_API_KEY here, while the row itself names MOONSHOT_API_KEY.
std::string_view protocol_credential_variable(Protocol protocol) {
    switch (protocol) {
    case Protocol::openai:
    case Protocol::responses: return "OPENAI_API_KEY";
    case Protocol::anthropic: return "ANTHROPIC_API_KEY";
    case Protocol::deepseek_messages: return "DEEPSEEK_API_KEY";
    case Protocol::ollama: return "OLLAMA_API_KEY";
    }
    return "OPENAI_API_KEY";
}

std::string_view model_source_word(ModelSource source) {
    switch (source) {
    case ModelSource::embedded: return "embedded";
    case ModelSource::discovery_api: return "discovery_api";
    case ModelSource::manual: return "manual";
    }
    return "manual";
}

std::span<const ProviderPreset> provider_presets() { return kPresets; }

// Ids are unique in the table, so the first match is the only one.
const ProviderPreset* find_preset(std::string_view id) {
    for (const auto& preset : kPresets) {
        if (preset.id == id) return &preset;
    }
    return nullptr;
}

// An unknown id gets a row with neither a base URL nor a key variable, so those have to come from
// elsewhere.
const ProviderPreset& preset_or_default(std::string_view id) {
    const ProviderPreset* preset = find_preset(id);
    return preset ? *preset : kPresets[kDefaultPreset];
}

// Words outside the list, "openai-compat" included, end at "openai", not at the
// "openai-compatible" preset that preset_or_default falls back to.
std::string_view legacy_type_preset(std::string_view type) {
    if (type == "claude" || type == "anthropic") return "anthropic";
    if (type == "deepseek-messages") return "deepseek-messages";
    if (type == "ollama") return "ollama";
    if (type == "responses") return "openai-responses";
    if (type == "opencode") return "opencode";
    return "openai";
}

// Unlike legacy_type_preset, this has no catch-all: an unknown word such as "foo" maps to the
// "openai" preset there but to no variable here. A new type word therefore needs an entry in both
// functions.
std::optional<std::string_view> legacy_type_credential_variable(std::string_view type) {
    if (type == "claude" || type == "anthropic") return "ANTHROPIC_API_KEY";
    if (type == "deepseek-messages") return "DEEPSEEK_API_KEY";
    if (type == "ollama") return "OLLAMA_API_KEY";
    if (type == "opencode") return "OPENCODE_API_KEY";
    if (type == "openai" || type == "openai-compat" || type == "openai_compat" ||
        type == "responses") {
        return "OPENAI_API_KEY";
    }
    return std::nullopt;
}

}  // namespace quorvel::config
