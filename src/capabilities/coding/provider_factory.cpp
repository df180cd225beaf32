// The coding runtime's provider factory: picks the back end's settings mapping and client for the
// model's protocol; each back end keeps its own endpoint rule.
#include "capabilities/coding/provider_factory.hpp"

#include "capabilities/provider/anthropic/anthropic_provider.hpp"
#include "capabilities/provider/config_settings.hpp"
#include "capabilities/provider/construction.hpp"
#include "capabilities/provider/http_client_holder.hpp"
#include "capabilities/provider/ollama/ollama_provider.hpp"
#include "capabilities/provider/output_budget.hpp"
#include "capabilities/provider/responses/responses_provider.hpp"

namespace quorvel::capabilities::coding {
namespace provider_factory_detail {

using provider::ProviderError;
using Outcome = std::variant<BuiltProvider, ProviderFailure>;

// Turns a resolved model into a ready back end plus the facts its caller needs beside it. The
// build adjusts a copy of the model, picks the dialect, asks for a gateway signer where one can
// apply, maps the model to that back end's settings, then lays the watchdog limits and dump
// directory over them. Three dialects finish in one shared template that makes the HTTP client
// first; chat goes through its own creation function. A refusal from the signer, a mapping or the
// client returns at once as a failure value.
void apply_watchdog_limits(provider::BackendSettings& settings, const std::optional<provider::watchdog::Limits>& limits) {
    if (!limits) return;
    // Each limit is replaced on its own: with only `stream_idle` given, the first-content limit
    // keeps the value the mapping set.
    if (limits->first_content) settings.first_content_limit = *limits->first_content;
    if (limits->stream_idle) settings.stream_idle_limit = *limits->stream_idle;
}

ProviderFailure configuration_failure(std::string message) {
    return ProviderFailure{ProviderFailureKind::configuration, std::move(message)};
}

// The shared client of a back end built from the model's recipe, for `endpoint`.
std::variant<std::shared_ptr<provider::HttpClientHolder>, ProviderError> client_for(const config::ResolvedModel& model,
                                                                                    std::string endpoint,
                                                                                    const EnvSnapshot* env) {
    provider::HttpClientHolder::Options options;
    options.factory = provider::client_recipe_from_model(model);
    options.factory.env = env;
    options.endpoint = std::move(endpoint);
    options.env = env;
    return provider::HttpClientHolder::create(std::move(options));
}

// A back end of type `Backend` from its settings, wired to the environment the factory was given.
template <class Backend, class Settings>
Outcome assembled(Settings settings, const config::ResolvedModel& model, std::string endpoint, ProviderDialect dialect,
                  std::uint32_t max_output_tokens, const EnvSnapshot* env) {
    auto holder = client_for(model, std::move(endpoint), env);
    if (auto* error = std::get_if<ProviderError>(&holder)) return configuration_failure(error->message);
    // The retry policy and limits are copied out while `settings` still holds them, since it is
    // moved into the back end next. Callers must have applied their watchdog overrides by now, or
    // the result would report the old limits.
    const provider::RetryPolicy retry = settings.retry_policy;
    const provider::watchdog::Limits limits{settings.first_content_limit, settings.stream_idle_limit};
    auto backend = std::make_shared<Backend>(std::move(settings),
                                             std::get<std::shared_ptr<provider::HttpClientHolder>>(std::move(holder)));
    if (env) backend->set_env(env);
    // Read before the return moves `backend`: braced initialisers run left to right, so the
    // pointer would already be null when the endpoint was asked for.
    std::string built_endpoint = backend->endpoint();
    return BuiltProvider{std::move(backend), dialect, std::move(built_endpoint), max_output_tokens, retry, limits};
}

}  // namespace provider_factory_detail

using namespace provider_factory_detail;

std::string ProviderFailure::display() const {
    if (kind == ProviderFailureKind::gateway_unavailable) return std::string(kGatewayUnavailablePrefix) + message;
    return message;
}

// Unknown names are not rejected, and case matters: "Ollama" and an empty protocol both end up as
// chat.
ProviderDialect provider_dialect(std::string_view protocol) {
    if (protocol == "claude" || protocol == "anthropic" || protocol == "deepseek-messages") {
        return ProviderDialect::messages;
    }
    if (protocol == "ollama") return ProviderDialect::ollama;
    if (protocol == "responses") return ProviderDialect::responses;
    return ProviderDialect::chat;
}

// `env` is kept as a bare pointer, so a snapshot passed here must outlive the builds that use it;
// with null, each build asks for the process environment.
ProviderFactory::ProviderFactory(std::string fallback_tag, SignerFactory signer_factory, config::ProductDirs dirs,
                                 const EnvSnapshot* env)
    : fallback_tag_(std::move(fallback_tag)),
      signer_factory_(std::move(signer_factory)),
      dirs_(std::move(dirs)),
      env_(env) {}

std::variant<BuiltProvider, ProviderFailure> ProviderFactory::build(
    const config::ResolvedModel& resolved, const std::optional<std::string>& model_override,
    const std::optional<provider::watchdog::Limits>& limits) const {
    // A copy, so the fallback user agent and the override stay out of the caller's model.
    config::ResolvedModel model = resolved;
    if (!model.user_agent && !fallback_tag_.empty()) model.user_agent = fallback_tag_;
    // Changes only the model name; the dialect below still follows the resolved protocol, so an
    // override cannot switch back ends.
    if (model_override) model.model = *model_override;
    // The mappings take a reference and need a real snapshot, while the back ends get `env_`
    // itself, which may be null.
    const EnvSnapshot& env = env_ ? *env_ : process_env();
    const ProviderDialect dialect = provider_dialect(model.protocol);
    const std::string base_url = model.base_url.value_or("");

    // Only the OpenAI-style back ends reach the gateway; a signed account takes no custom headers.
    std::shared_ptr<provider::GatewayAuth> signer;
    if ((dialect == ProviderDialect::responses || dialect == ProviderDialect::chat) && signer_factory_) {
        SignerOutcome outcome = signer_factory_(base_url, dirs_.user_data_dir);
        // A string ends the build as a login failure before any settings are mapped. A null
        // pointer in the other alternative is no error and leaves the requests unsigned.
        if (auto* refused = std::get_if<std::string>(&outcome)) {
            return ProviderFailure{ProviderFailureKind::login, std::move(*refused)};
        }
        signer = std::get<std::shared_ptr<provider::GatewayAuth>>(std::move(outcome));
    }
    const bool signed_gateway = signer != nullptr;
    const std::filesystem::path wire_dump_dir = dirs_.user_data_dir / "wire-dump";

    switch (dialect) {
        case ProviderDialect::messages: {
            // The flag is a constant false because the signer step above skips this dialect, as it
            // does Ollama.
            auto mapped = provider::anthropic_settings_from_model(model, false, env);
            if (auto* refused = std::get_if<std::string>(&mapped)) return configuration_failure(std::move(*refused));
            auto settings = std::get<provider::anthropic::Settings>(std::move(mapped));
            apply_watchdog_limits(settings, limits);
            settings.wire_dump_dir = wire_dump_dir;
            // The token cap and endpoint are worked out before the call below, because `settings`
            // is moved into it and the order of its arguments is unspecified.
            const std::uint32_t tokens = provider::default_max_tokens(settings.context_window);
            std::string endpoint = provider::anthropic::messages_endpoint(settings.base_url);
            return assembled<provider::anthropic::AnthropicProvider>(std::move(settings), model, std::move(endpoint),
                                                                      dialect, tokens, env_);
        }
        case ProviderDialect::ollama: {
            auto mapped = provider::ollama_settings_from_model(model, false, env);
            if (auto* refused = std::get_if<std::string>(&mapped)) return configuration_failure(std::move(*refused));
            auto settings = std::get<provider::ollama::Settings>(std::move(mapped));
            apply_watchdog_limits(settings, limits);
            settings.wire_dump_dir = wire_dump_dir;
            const std::uint32_t tokens = provider::default_max_tokens(settings.context_window);
            std::string endpoint = provider::ollama::api_chat_endpoint(settings.base_url);
            return assembled<provider::ollama::OllamaProvider>(std::move(settings), model, std::move(endpoint), dialect,
                                                                tokens, env_);
        }
        case ProviderDialect::responses: {
            auto mapped = provider::responses_settings_from_model(model, signed_gateway, env);
            if (auto* refused = std::get_if<std::string>(&mapped)) return configuration_failure(std::move(*refused));
            auto settings = std::get<provider::responses::Settings>(std::move(mapped));
            apply_watchdog_limits(settings, limits);
            settings.wire_dump_dir = wire_dump_dir;
            settings.gateway_auth = signer;
            // A configured cap wins, otherwise one is derived from the context window. The derived
            // number goes into the result only; `settings` is not changed.
            const std::uint32_t tokens =
                settings.max_output_tokens.value_or(provider::default_max_tokens(settings.context_window));
            std::string endpoint = provider::responses::responses_endpoint(settings.base_url);
            return assembled<provider::responses::ResponsesProvider>(std::move(settings), model, std::move(endpoint),
                                                                      dialect, tokens, env_);
        }
        case ProviderDialect::chat:
            break;
    }

    // Chat breaks out of the switch to here instead of using the shared template.
    auto mapped = provider::chat_settings_from_model(model, signed_gateway, env);
    if (auto* refused = std::get_if<std::string>(&mapped)) return configuration_failure(std::move(*refused));
    auto settings = std::get<provider::openai_compat::Settings>(std::move(mapped));
    apply_watchdog_limits(settings, limits);
    settings.wire_dump_dir = wire_dump_dir;
    settings.gateway_auth = signer;
    // The default is written back into the settings, unlike in the Responses case, so the provider
    // is built with the same cap that is reported, and the dereference below has a value.
    if (!settings.max_tokens) settings.max_tokens = provider::default_max_tokens(settings.context_window);
    const std::uint32_t tokens = *settings.max_tokens;
    // Copied now, because the creation call below takes `settings` by move.
    const provider::RetryPolicy retry = settings.retry_policy;
    const provider::watchdog::Limits built_limits{settings.first_content_limit, settings.stream_idle_limit};
    auto made = provider::openai_compat::provider_from_entry(std::move(settings), env_);
    if (auto* error = std::get_if<ProviderError>(&made)) return configuration_failure(error->message);
    auto backend = std::get<std::shared_ptr<provider::openai_compat::OpenAiCompatProvider>>(std::move(made));
    std::string endpoint = backend->endpoint();
    return BuiltProvider{std::move(backend), dialect, std::move(endpoint), tokens, retry, built_limits};
}

}  // namespace quorvel::capabilities::coding
