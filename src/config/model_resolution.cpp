// Model and account catalogues built afresh from the configuration, and resolution over them.
#include "config/model_resolution.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "config/config.hpp"
#include "config/credentials.hpp"
#include "config/detail/find_entry.hpp"
#include "config/env_text.hpp"
#include "config/presets.hpp"

namespace quorvel::config {
namespace {

std::optional<Secret> resolved_secret(std::optional<std::string> key) {
    if (!key) return std::nullopt;
    return Secret(std::move(*key));
}

// Legacy entries in name order, so that the first of several subscription providers sharing
// one account is always the same one.
std::vector<const ProviderMap::value_type*> providers_by_name(const Config& config) {
    std::vector<const ProviderMap::value_type*> out;
    out.reserve(config.providers.size());
    for (const auto& entry : config.providers) out.push_back(&entry);
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return out;
}

std::string legacy_account_name(const std::string& name, const ProviderConfig& provider,
                                const GatewaySettings& gateway) {
    return is_brevix_provider(name, gateway) ? brevix_account_name(provider.type, gateway) : name;
}

std::string unicode_lower(std::string_view text) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::vector<std::string> named_efforts(const std::optional<std::vector<std::string>>& levels) {
    std::vector<std::string> out;
    if (!levels) return out;
    for (std::string_view word : kEffortWords) {
        bool named = std::any_of(levels->begin(), levels->end(), [&](const std::string& level) {
            return ascii_iequals(trim_unicode(level), word);
        });
        if (named) out.emplace_back(word);
    }
    return out;
}

std::optional<std::string_view> effective_base_url(const ProviderAccountConfig& account,
                                                   const ProviderPreset& preset) {
    if (account.base_url) return std::string_view(*account.base_url);
    return preset.default_base_url;
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

}  // namespace

std::vector<std::string> ResolvedModel::effort_levels() const {
    return config::effort_levels(reasoning_effort_levels);
}

std::optional<std::string> default_model_name(const Config& config) {
    if (config.default_model) return config.default_model;
    std::string_view provider = trim_unicode(config.default_provider);
    if (provider.empty()) return std::nullopt;
    return std::string(provider);
}

ProviderAccountMap account_catalog(const Config& config, const GatewaySettings& gateway) {
    ProviderAccountMap accounts;
    for (const auto* entry : providers_by_name(config)) {
        const auto& [name, provider] = *entry;
        if (is_brevix_provider(name, gateway)) {
            accounts.try_emplace(brevix_account_name(provider.type, gateway),
                                 account_from_provider(provider));
        } else {
            accounts.insert_or_assign(name, account_from_provider(provider));
        }
    }
    for (const auto& [name, account] : config.provider_accounts) accounts.insert_or_assign(name, account);
    return accounts;
}

ModelProfileMap model_catalog(const Config& config, const GatewaySettings& gateway) {
    ModelProfileMap models;
    for (const auto* entry : providers_by_name(config)) {
        const auto& [name, provider] = *entry;
        ModelProfileConfig profile =
            model_profile_from_provider(provider, legacy_account_name(name, provider, gateway));
        profile.reasoning_effort_levels = default_effort_levels(
            profile.reasoning_effort_levels, profile.model, model_uses_gateway(config, name, gateway));
        models.insert_or_assign(name, std::move(profile));
    }
    for (const auto& [name, model] : config.models) {
        ModelProfileConfig profile = model;
        profile.reasoning_effort_levels =
            default_effort_levels(profile.reasoning_effort_levels, profile.model,
                                  provider_uses_gateway(config, profile.account, gateway));
        models.insert_or_assign(name, std::move(profile));
    }
    return models;
}

Result<ResolvedModel> resolve_model(const Config& config, std::optional<std::string_view> selection,
                                    const EnvSnapshot& env, const GatewaySettings& gateway) {
    std::string name;
    if (selection) {
        name = std::string(*selection);
    } else if (auto fallback = default_model_name(config)) {
        name = std::move(*fallback);
    } else {
        return Error(ErrorKind::not_found,
                     "no model selected (set `default_model` or `default_provider`)");
    }

    ModelProfileMap models = model_catalog(config, gateway);
    const ModelProfileConfig* entry = detail::find_entry(models, name);
    if (!entry) return Error(ErrorKind::not_found, "model `" + name + "` not found");

    ProviderAccountMap accounts = account_catalog(config, gateway);
    const ProviderAccountConfig* account = detail::find_entry(accounts, entry->account);
    if (!account) {
        return Error(ErrorKind::not_found,
                     "model `" + name + "` references unknown account `" + entry->account + "`");
    }
    const ProviderPreset& preset = preset_or_default(account->provider);

    ResolvedModel out;
    out.max_tokens = entry->max_tokens;
    out.capable_model = entry->capable_model;
    out.selection = name;
    out.account = entry->account;
    out.provider = account->provider;
    out.protocol = std::string(protocol_word(preset.protocol));
    out.model = entry->model;
    out.base_url = owned(effective_base_url(*account, preset));
    out.api_key = resolved_secret(resolve_account_api_key(*account, preset, env));
    out.system_prompt = entry->system_prompt;
    out.user_agent = account->user_agent;
    out.thinking_type = entry->thinking_type;
    out.thinking_keep = entry->thinking_keep;
    out.reasoning_history = entry->reasoning_history;
    out.reasoning_effort =
        supported_reasoning_effort(entry->reasoning_effort, entry->reasoning_effort_levels);
    out.reasoning_effort_levels = entry->reasoning_effort_levels;
    out.thinking_budget = entry->thinking_budget;
    out.retry_max_attempts = entry->retry_max_attempts;
    out.context_window = entry->context_window;
    out.headers = account->headers;
    out.supports_vision = entry->supports_vision.value_or(model_name_suggests_vision(entry->model));
    out.skip_tls_verify = account->skip_tls_verify;
    out.thinking_enabled = entry->thinking_enabled;
    return out;
}

std::optional<ProviderConfig> find_model(const Config& config, std::string_view name,
                                         const EnvSnapshot& env, const GatewaySettings& gateway) {
    if (!detail::find_entry(config.models, name)) {
        if (const ProviderConfig* provider = detail::find_entry(config.providers, name)) {
            ProviderConfig out = *provider;
            out.reasoning_effort_levels =
                default_effort_levels(out.reasoning_effort_levels, out.model,
                                      model_uses_gateway(config, name, gateway));
            out.reasoning_effort =
                supported_reasoning_effort(out.reasoning_effort, out.reasoning_effort_levels);
            return out;
        }
    }
    auto resolved = resolve_model(config, name, env, gateway);
    if (!resolved) return std::nullopt;
    return provider_from_resolved(*resolved);
}

bool has_model(const Config& config, std::string_view name) {
    return detail::find_entry(config.providers, name) || detail::find_entry(config.models, name);
}

std::optional<bool> supports_vision_setting(const Config& config, std::string_view name) {
    if (const auto* model = detail::find_entry(config.models, name)) return model->supports_vision;
    if (const auto* provider = detail::find_entry(config.providers, name)) return provider->supports_vision;
    return std::nullopt;
}

std::optional<ProviderConnection> provider_connection(const Config& config, std::string_view name,
                                                      const EnvSnapshot& env) {
    if (const auto* account = detail::find_entry(config.provider_accounts, name)) {
        const ProviderPreset& preset = preset_or_default(account->provider);
        return ProviderConnection{std::string(protocol_word(preset.protocol)),
                                  owned(effective_base_url(*account, preset)),
                                  resolved_secret(resolve_account_api_key(*account, preset, env)),
                                  account->user_agent,
                                  account->headers,
                                  account->skip_tls_verify};
    }
    if (const auto* provider = detail::find_entry(config.providers, name)) {
        return ProviderConnection{provider->type,
                                  provider->base_url,
                                  resolved_secret(resolve_provider_api_key(*provider, env)),
                                  provider->user_agent,
                                  provider->headers,
                                  provider->skip_tls_verify};
    }
    return std::nullopt;
}

std::optional<ModeModelChoice> model_choice(const Config& config, std::string_view name,
                                            const EnvSnapshot& env, const GatewaySettings& gateway) {
    auto resolved = resolve_model(config, name, env, gateway);
    if (!resolved) return std::nullopt;
    return ModeModelChoice{std::string(name), resolved->model + " \u00b7 " + std::string(name),
                           resolved->effort_levels()};
}

ProviderAccountConfig account_from_provider(const ProviderConfig& provider) {
    ProviderAccountConfig out;
    out.provider = std::string(legacy_type_preset(provider.type));
    out.api_key = provider.api_key;
    out.base_url = provider.base_url;
    out.user_agent = provider.user_agent;
    out.headers = provider.headers;
    out.skip_tls_verify = provider.skip_tls_verify;
    return out;
}

ModelProfileConfig model_profile_from_provider(const ProviderConfig& provider, std::string account) {
    ModelProfileConfig out;
    out.account = std::move(account);
    out.model = provider.model;
    out.system_prompt = provider.system_prompt;
    out.supports_vision = provider.supports_vision;
    out.context_window = provider.context_window;
    out.max_tokens = provider.max_tokens;
    out.capable_model = provider.capable_model;
    out.thinking_type = provider.thinking_type;
    out.thinking_keep = provider.thinking_keep;
    out.reasoning_history = provider.reasoning_history;
    out.reasoning_effort = provider.reasoning_effort;
    out.reasoning_effort_levels = provider.reasoning_effort_levels;
    out.thinking_enabled = provider.thinking_enabled;
    out.thinking_budget = provider.thinking_budget;
    out.retry_max_attempts = provider.retry_max_attempts;
    return out;
}

ProviderConfig provider_from_resolved(const ResolvedModel& resolved) {
    ProviderConfig out;
    out.type = resolved.protocol;
    out.api_key = resolved.api_key;
    out.model = resolved.model;
    out.base_url = resolved.base_url;
    out.system_prompt = resolved.system_prompt;
    out.supports_vision = resolved.supports_vision;
    out.user_agent = resolved.user_agent;
    out.headers = resolved.headers;
    out.context_window = resolved.context_window;
    out.max_tokens = resolved.max_tokens;
    out.thinking_type = resolved.thinking_type;
    out.thinking_keep = resolved.thinking_keep;
    out.reasoning_history = resolved.reasoning_history;
    out.reasoning_effort = resolved.reasoning_effort;
    out.reasoning_effort_levels = resolved.reasoning_effort_levels;
    out.thinking_enabled = resolved.thinking_enabled;
    out.thinking_budget = resolved.thinking_budget;
    out.skip_tls_verify = resolved.skip_tls_verify;
    out.capable_model = resolved.capable_model;
    out.retry_max_attempts = resolved.retry_max_attempts;
    return out;
}

bool provider_supports_vision(const ProviderConfig& provider) {
    return provider.supports_vision.value_or(model_name_suggests_vision(provider.model));
}

std::vector<std::string> effort_levels(const std::optional<std::vector<std::string>>& levels) {
    return named_efforts(levels);
}

std::vector<std::string> offered_effort_levels(const std::optional<std::vector<std::string>>& levels) {
    std::vector<std::string> out = named_efforts(levels);
    if (out.empty()) out.assign(std::begin(kEffortWords), std::end(kEffortWords));
    return out;
}

std::optional<std::vector<std::string>> default_effort_levels(
    const std::optional<std::vector<std::string>>& levels, std::string_view model, bool gateway) {
    if (levels && !levels->empty()) return levels;
    if (gateway && ascii_iequals(model, "deepseek-v4-flash")) {
        return std::vector<std::string>{"high", "max"};
    }
    return std::nullopt;
}

bool model_name_suggests_vision(std::string_view model) {
    std::string lower = unicode_lower(model);
    std::string_view name = lower;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    auto contains = [&](std::string_view part) { return name.find(part) != std::string_view::npos; };
    for (std::string_view part : {"vision", "-vl", "vl-", "ocr", "-4v", "-4.1v"}) {
        if (contains(part)) return true;
    }
    for (std::string_view prefix : {"gpt-4o", "claude-3", "claude-4", "claude-5", "claude-6",
                                    "claude-7", "claude-sonnet", "claude-opus", "claude-haiku",
                                    "gemini", "pixtral"}) {
        if (name.starts_with(prefix)) return true;
    }
    return contains("llava") || contains("qvq");
}

}  // namespace quorvel::config
