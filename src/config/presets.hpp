// The built-in provider presets and the protocol words that pick a wire dialect.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace quorvel::config {

enum class Protocol { openai, anthropic, deepseek_messages, ollama, responses };

enum class ModelSource { embedded, discovery_api, manual };

// "openai", "anthropic", "deepseek-messages", "ollama", "responses".
std::string_view protocol_word(Protocol protocol);

// The dialect's credential variable: OPENAI_API_KEY for openai and responses, and so on.
std::string_view protocol_credential_variable(Protocol protocol);

struct ProviderPreset {
    std::string_view id;
    std::string_view display_name;
    Protocol protocol;
    std::optional<std::string_view> default_base_url;
    std::optional<std::string_view> api_key_env;
    // False only for the local Ollama preset.
    bool requires_api_key;
    ModelSource model_source;
};

// Every built-in preset, in catalogue order (23 entries).
std::span<const ProviderPreset> provider_presets();

// The preset with exactly this id, or nothing.
const ProviderPreset* find_preset(std::string_view id);

// The preset with this id, else the "openai-compatible" preset.
const ProviderPreset& preset_or_default(std::string_view id);

// Preset id of a legacy [providers.*] `type`: "anthropic" for "claude" and "anthropic",
// "deepseek-messages", "ollama", "openai-responses" for "responses", "opencode", and
// "openai" for any other word. Exact comparison.
std::string_view legacy_type_preset(std::string_view type);

// The model-source word the daemon publishes: "embedded", "discovery_api", "manual".
std::string_view model_source_word(ModelSource source);

// Credential variable of a legacy `type` word, when it has one.
std::optional<std::string_view> legacy_type_credential_variable(std::string_view type);

}  // namespace quorvel::config
