// Model resolution: a selection name, or the configured default, to one model with its
// account, protocol, endpoint and key; and the small queries around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/env.hpp"
#include "base/result.hpp"
#include "config/gateway.hpp"
#include "config/provider.hpp"

namespace quorvel::config {

struct Config;

// One model ready to be connected to. `api_key` is a secret: never log or show it.
struct ResolvedModel {
    std::optional<std::uint64_t> max_tokens;
    std::optional<std::int64_t> capable_model;
    std::string selection;
    std::string account;
    std::string provider;
    // "openai", "anthropic", "deepseek-messages", "ollama" or "responses".
    std::string protocol;
    std::string model;
    std::optional<std::string> base_url;
    std::optional<Secret> api_key;
    std::optional<std::string> system_prompt;
    std::optional<std::string> user_agent;
    std::optional<std::string> thinking_type;
    std::optional<std::string> thinking_keep;
    std::optional<std::string> reasoning_history;
    std::optional<std::string> reasoning_effort;
    std::optional<std::vector<std::string>> reasoning_effort_levels;
    std::optional<std::uint32_t> thinking_budget;
    std::optional<std::uint32_t> retry_max_attempts;
    std::uint64_t context_window = kDefaultContextWindow;
    HeaderMap headers;
    bool supports_vision = false;
    bool skip_tls_verify = false;
    std::optional<bool> thinking_enabled;

    // The known effort words among `reasoning_effort_levels`, in their fixed order.
    std::vector<std::string> effort_levels() const;

    bool operator==(const ResolvedModel&) const = default;
};

// How to reach an account or legacy provider by name. `api_key` is a secret.
struct ProviderConnection {
    std::string kind;
    std::optional<std::string> base_url;
    std::optional<Secret> api_key;
    std::optional<std::string> user_agent;
    HeaderMap headers;
    bool skip_tls_verify = false;

    bool operator==(const ProviderConnection&) const = default;
};

// One entry of a model choice list.
struct ModeModelChoice {
    std::string id;
    std::string label;
    std::vector<std::string> reasoning_effort_levels;

    bool operator==(const ModeModelChoice&) const = default;
};

// --- Resolution over a configuration ---

// `default_model` as written, else `default_provider` trimmed when not empty, else none.
std::optional<std::string> default_model_name(const Config& config);

// Legacy [providers.*] entries folded into accounts and models, then the explicit tables.
ProviderAccountMap account_catalog(const Config& config,
                                   const GatewaySettings& gateway = GatewaySettings::process());
ModelProfileMap model_catalog(const Config& config,
                              const GatewaySettings& gateway = GatewaySettings::process());

// The named model (exactly as given), or the default when none is given. Errors:
// "no model selected (...)", "model `x` not found", "model `x` references unknown account `y`".
Result<ResolvedModel> resolve_model(const Config& config, std::optional<std::string_view> selection,
                                    const EnvSnapshot& env = process_env(),
                                    const GatewaySettings& gateway = GatewaySettings::process());

// The flat provider form of a selection name, or none when it does not resolve.
std::optional<ProviderConfig> find_model(const Config& config, std::string_view name,
                                         const EnvSnapshot& env = process_env(),
                                         const GatewaySettings& gateway = GatewaySettings::process());

// A [providers.*] or [models.*] name.
bool has_model(const Config& config, std::string_view name);

// The configured `supports_vision` of a [models.*] entry, else of a [providers.*] entry.
std::optional<bool> supports_vision_setting(const Config& config, std::string_view name);

// Connection settings of a [provider_accounts.*] name, else of a [providers.*] name.
std::optional<ProviderConnection> provider_connection(const Config& config, std::string_view name,
                                                      const EnvSnapshot& env = process_env());

// A catalogue name as a choice labelled "<model id> · <name>"; none when it does not resolve.
std::optional<ModeModelChoice> model_choice(const Config& config, std::string_view name,
                                            const EnvSnapshot& env = process_env(),
                                            const GatewaySettings& gateway = GatewaySettings::process());

// --- Conversions ---

ProviderAccountConfig account_from_provider(const ProviderConfig& provider);
ModelProfileConfig model_profile_from_provider(const ProviderConfig& provider, std::string account);
ProviderConfig provider_from_resolved(const ResolvedModel& resolved);
// The entry's `supports_vision`, else the guess from its model id.
bool provider_supports_vision(const ProviderConfig& provider);

// --- Effort levels and the vision guess ---

// The known effort words named in `levels` (trimmed, ASCII case ignored), in their fixed order.
std::vector<std::string> effort_levels(const std::optional<std::vector<std::string>>& levels);
// The same, or all five words when that leaves none.
std::vector<std::string> offered_effort_levels(const std::optional<std::vector<std::string>>& levels);
// A configured non-empty list as it is; "high" and "max" for deepseek-v4-flash on the gateway;
// otherwise unset.
std::optional<std::vector<std::string>> default_effort_levels(
    const std::optional<std::vector<std::string>>& levels, std::string_view model, bool gateway);

// Whether a model id looks like one that takes images.
bool model_name_suggests_vision(std::string_view model);

}  // namespace quorvel::config
