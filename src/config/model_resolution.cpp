// Model and account catalogues built afresh from the configuration, and resolution over them.
#include "config/model_resolution.hpp"

#include <algorithm>

#include "config/config.hpp"
#include "config/credentials.hpp"
#include "config/detail/find_entry.hpp"
#include "config/detail/records.hpp"
#include "config/env_text.hpp"
#include "config/presets.hpp"
#include "config/unicode_case.hpp"

namespace quorvel::config {
namespace detail {

// A resolved model is never read or shown: its keys are described for the conversions only.
inline constexpr auto kResolvedRecord = describe<ResolvedModel>(
    "ResolvedModel",
    key<&ResolvedModel::max_tokens, hidden>("max_tokens"),
    key<&ResolvedModel::capable_model, hidden>("capable_model"),
    key<&ResolvedModel::selection, hidden>("selection"),
    key<&ResolvedModel::account, hidden>("account"),
    key<&ResolvedModel::provider, hidden>("provider"),
    key<&ResolvedModel::protocol, hidden>("protocol"),
    key<&ResolvedModel::model, hidden>("model"),
    key<&ResolvedModel::base_url, hidden>("base_url"),
    key<&ResolvedModel::api_key, hidden>("api_key"),
    key<&ResolvedModel::system_prompt, hidden>("system_prompt"),
    key<&ResolvedModel::user_agent, hidden>("user_agent"),
    key<&ResolvedModel::thinking_type, hidden>("thinking_type"),
    key<&ResolvedModel::thinking_keep, hidden>("thinking_keep"),
    key<&ResolvedModel::reasoning_history, hidden>("reasoning_history"),
    key<&ResolvedModel::reasoning_effort, hidden>("reasoning_effort"),
    key<&ResolvedModel::reasoning_effort_levels, hidden>("reasoning_effort_levels"),
    key<&ResolvedModel::thinking_budget, hidden>("thinking_budget"),
    key<&ResolvedModel::retry_max_attempts, hidden>("retry_max_attempts"),
    key<&ResolvedModel::context_window, hidden>("context_window"),
    key<&ResolvedModel::headers, hidden>("headers"),
    key<&ResolvedModel::supports_vision, hidden>("supports_vision"),
    key<&ResolvedModel::skip_tls_verify, hidden>("skip_tls_verify"),
    key<&ResolvedModel::thinking_enabled, hidden>("thinking_enabled"));

}  // namespace detail
namespace {

// Keeps an absent key absent instead of wrapping an empty text, so callers can still tell that no
// key was found.
std::optional<Secret> resolved_secret(std::optional<std::string> key) {
    if (!key) return std::nullopt;
    return Secret(std::move(*key));
}

// Legacy entries in name order, so that the first of several subscription providers sharing
// one account is always the same one.
std::vector<const ProviderMap::value_type*> providers_by_name(const Config& config) {
    // Holds pointers to the map's own entries, so the list is usable only while `config` lives and
    // its providers stay unchanged.
    std::vector<const ProviderMap::value_type*> out;
    out.reserve(config.providers.size());
    for (const auto& entry : config.providers) out.push_back(&entry);
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return out;
}

// Must give the same name under which `account_catalog` files the entry; otherwise the model built
// from it would refer to an unknown account and fail to resolve.
std::string legacy_account_name(const std::string& name, const ProviderConfig& provider,
                                const GatewaySettings& gateway) {
    return is_brevix_provider(name, gateway) ? brevix_account_name(provider.type, gateway) : name;
}

// Walks the known words and not the list, so the result has the order of `kEffortWords` and holds
// each word once. Levels {" Max", "max"} give a single "max", and unrecognised levels drop out.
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

// Only presence is tested, so an account URL that is set but empty still wins over the preset's.
// The result may be a view into the account and must be copied before the account goes away.
std::optional<std::string_view> effective_base_url(const ProviderAccountConfig& account,
                                                   const ProviderPreset& preset) {
    if (account.base_url) return std::string_view(*account.base_url);
    return preset.default_base_url;
}

// Turns the view from `effective_base_url` into a string of its own, which a result needs once the
// local account catalogue of `resolve_model` is destroyed.
std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

}  // namespace

// The `config::` prefix is needed: inside the class the plain name finds this member, which takes
// no argument.
std::vector<std::string> ResolvedModel::effort_levels() const {
    return config::effort_levels(reasoning_effort_levels);
}

// A set `default_model` is returned as written, even when blank. The provider name is the
// fallback; it is trimmed, and blank counts as no default.
std::optional<std::string> default_model_name(const Config& config) {
    if (config.default_model) return config.default_model;
    std::string_view provider = trim_unicode(config.default_provider);
    if (provider.empty()) return std::nullopt;
    return std::string(provider);
}

// Builds the accounts in rising order of precedence: shared accounts from legacy entries, legacy
// entries under their own names, then the configured accounts.
ProviderAccountMap account_catalog(const Config& config, const GatewaySettings& gateway) {
    ProviderAccountMap accounts;
    for (const auto* entry : providers_by_name(config)) {
        const auto& [name, provider] = *entry;
        if (is_brevix_provider(name, gateway)) {
            // Keeps the first account filed under a shared name. If providers "a" and "b" map to
            // one account, "a" supplies its settings, since the entries come in name order.
            accounts.try_emplace(brevix_account_name(provider.type, gateway),
                                 account_from_provider(provider));
        } else {
            // Replaces a shared account that already has this name, while `try_emplace` above
            // leaves this one in place; an ordinary entry therefore wins whichever comes first.
            accounts.insert_or_assign(name, account_from_provider(provider));
        }
    }
    for (const auto& [name, account] : config.provider_accounts) accounts.insert_or_assign(name, account);
    return accounts;
}

// Turns each legacy provider into a model of the same name, then lays the configured models over
// them. Effort levels are filled in here, so later steps can read them from the profile without
// asking about the gateway again.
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
        // For a configured model the gateway question is put to its account, whereas a legacy
        // entry above is looked up by its own name.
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
    // A given selection is used as it stands: an unknown name ends in a not-found error and does
    // not fall back to the default.
    if (selection) {
        name = std::string(*selection);
    } else if (auto fallback = default_model_name(config)) {
        name = std::move(*fallback);
    } else {
        return Error(ErrorKind::not_found,
                     "no model selected (set `default_model` or `default_provider`)");
    }

    // `entry` and `account` point into the two catalogues built here, which end with this call, so
    // `out` has to own what it takes from them.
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

    // Everything named alike in the model and its account, then what resolution decides.
    ResolvedModel out;
    detail::copy_shared_keys<detail::kModelRecord, detail::kResolvedRecord>(*entry, out);
    detail::copy_shared_keys<detail::kAccountRecord, detail::kResolvedRecord>(*account, out);
    // The assignments from here on follow the copies on purpose: a raw value copied under the same
    // key would otherwise replace the resolved one.
    out.selection = name;
    out.protocol = std::string(protocol_word(preset.protocol));
    out.base_url = owned(effective_base_url(*account, preset));
    out.api_key = resolved_secret(resolve_account_api_key(*account, preset, env));
    // The levels already include the gateway default put in by `model_catalog`, so the effort is
    // judged against the list that users are offered.
    out.reasoning_effort =
        supported_reasoning_effort(entry->reasoning_effort, entry->reasoning_effort_levels);
    // An explicit setting wins, also when it is false; the name is a hint only when nothing is
    // set.
    out.supports_vision = entry->supports_vision.value_or(model_name_suggests_vision(entry->model));
    return out;
}

// Answers with the legacy shape for both kinds of entry. A name found only among the providers
// returns its own entry, with just the effort fields adjusted: no account is looked up, no key is
// resolved, and type and base URL stay as configured.
std::optional<ProviderConfig> find_model(const Config& config, std::string_view name,
                                         const EnvSnapshot& env, const GatewaySettings& gateway) {
    // The models table is asked first to match `model_catalog`, where a configured model hides a
    // provider of the same name.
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
    // Also handles names found in neither table. Any resolution error, such as an unknown account,
    // becomes nullopt and its text is lost.
    auto resolved = resolve_model(config, name, env, gateway);
    if (!resolved) return std::nullopt;
    return provider_from_resolved(*resolved);
}

// Tests the two tables only. A true answer does not promise that `resolve_model` succeeds, since
// the account may still be unknown.
bool has_model(const Config& config, std::string_view name) {
    return detail::find_entry(config.providers, name) || detail::find_entry(config.models, name);
}

// The first table holding the name decides: a model without the setting gives nullopt even if a
// provider of that name has one. Nullopt therefore covers both an unset value and an unknown name.
std::optional<bool> supports_vision_setting(const Config& config, std::string_view name) {
    if (const auto* model = detail::find_entry(config.models, name)) return model->supports_vision;
    if (const auto* provider = detail::find_entry(config.providers, name)) return provider->supports_vision;
    return std::nullopt;
}

// Looks up an account name, with configured accounts ahead of legacy providers as in
// `account_catalog`.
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
        // A legacy entry brings its own type and base URL; unlike the account branch, no preset
        // fills in a missing URL.
        return ProviderConnection{provider->type,
                                  provider->base_url,
                                  resolved_secret(resolve_provider_api_key(*provider, env)),
                                  provider->user_agent,
                                  provider->headers,
                                  provider->skip_tls_verify};
    }
    return std::nullopt;
}

// The label joins the upstream model and the catalogue name: entry "fast" for model "m1" reads "m1
// · fast". The efforts are those the list names, so they may be empty.
std::optional<ModeModelChoice> model_choice(const Config& config, std::string_view name,
                                            const EnvSnapshot& env, const GatewaySettings& gateway) {
    auto resolved = resolve_model(config, name, env, gateway);
    if (!resolved) return std::nullopt;
    return ModeModelChoice{std::string(name), resolved->model + " \u00b7 " + std::string(name),
                           resolved->effort_levels()};
}

ProviderAccountConfig account_from_provider(const ProviderConfig& provider) {
    ProviderAccountConfig out;
    detail::copy_shared_keys<detail::kProviderRecord, detail::kAccountRecord>(provider, out);
    // The legacy type is translated into a preset name, because resolution finds protocol and
    // default URL through the account's `provider`.
    out.provider = std::string(legacy_type_preset(provider.type));
    return out;
}

// The account is passed in because a legacy entry has no reference of its own; `model_catalog`
// supplies the name that `account_catalog` uses.
ModelProfileConfig model_profile_from_provider(const ProviderConfig& provider, std::string account) {
    ModelProfileConfig out;
    detail::copy_shared_keys<detail::kProviderRecord, detail::kModelRecord>(provider, out);
    out.account = std::move(account);
    return out;
}

ProviderConfig provider_from_resolved(const ResolvedModel& resolved) {
    ProviderConfig out;
    detail::copy_shared_keys<detail::kResolvedRecord, detail::kProviderRecord>(resolved, out);
    // The type becomes the protocol word, which need not be the provider name of the account
    // behind the model.
    out.type = resolved.protocol;
    return out;
}

bool provider_supports_vision(const ProviderConfig& provider) {
    return provider.supports_vision.value_or(model_name_suggests_vision(provider.model));
}

std::vector<std::string> effort_levels(const std::optional<std::vector<std::string>>& levels) {
    return named_efforts(levels);
}

// Differs from `effort_levels` when no level is recognised: that one returns an empty list, this
// one returns every known word.
std::vector<std::string> offered_effort_levels(const std::optional<std::vector<std::string>>& levels) {
    std::vector<std::string> out = named_efforts(levels);
    if (out.empty()) out.assign(std::begin(kEffortWords), std::end(kEffortWords));
    return out;
}

// An empty list counts as unset. A list with entries is returned unchanged, even if none of them
// is a known effort; the gateway default applies only when there are no entries.
std::optional<std::vector<std::string>> default_effort_levels(
    const std::optional<std::vector<std::string>>& levels, std::string_view model, bool gateway) {
    if (levels && !levels->empty()) return levels;
    if (gateway && ascii_iequals(model, "deepseek-v4-flash")) {
        return std::vector<std::string>{"high", "max"};
    }
    return std::nullopt;
}

// Guesses from the name alone, ignoring case. "Org/GPT-4o-mini" becomes "gpt-4o-mini" and matches
// the prefix "gpt-4o".
bool model_name_suggests_vision(std::string_view model) {
    std::string lower = unicode_lower(model);
    std::string_view name = lower;
    // Drops everything up to the last slash; otherwise the prefixes below would miss qualified
    // names, and a word in the owner part could count as a match.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    auto contains = [&](std::string_view part) { return name.find(part) != std::string_view::npos; };
    for (std::string_view part : {"vision", "-vl", "vl-", "ocr", "-4v", "-4.1v"}) {
        if (contains(part)) return true;
    }
    // These must begin the name, unlike the parts above, which may stand anywhere: "gemini-x"
    // matches and "my-gemini" does not.
    for (std::string_view prefix : {"gpt-4o", "claude-3", "claude-4", "claude-5", "claude-6",
                                    "claude-7", "claude-sonnet", "claude-opus", "claude-haiku",
                                    "gemini", "pixtral"}) {
        if (name.starts_with(prefix)) return true;
    }
    return contains("llava") || contains("qvq");
}

}  // namespace quorvel::config
