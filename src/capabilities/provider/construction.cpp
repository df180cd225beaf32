// Provider construction: settling the reasoning history and building the shared HTTP client.
#include "capabilities/provider/construction.hpp"

#include <utility>

#include "capabilities/provider/http_client_holder.hpp"
#include "capabilities/provider/model_family.hpp"

namespace quorvel::capabilities::provider {

namespace openai_compat {

// Settles which reasoning history applies, then builds the HTTP client and hands both to a new
// chat provider. A configured mode wins over the default for the model and base URL. Construction
// stops at the first client error, before any provider exists.
reasoning::ReasoningHistory effective_reasoning_history(const Settings& settings) {
    if (settings.reasoning_history) return *settings.reasoning_history;
    return default_reasoning_history(settings.model, settings.base_url);
}

std::variant<std::shared_ptr<OpenAiCompatProvider>, ProviderError> provider_from_entry(
    Settings settings, const EnvSnapshot* env) {
    // Must be computed before the settings are moved into the provider below.
    const reasoning::ReasoningHistory history = effective_reasoning_history(settings);

    HttpClientHolder::Options options;
    options.factory.user_agent = settings.user_agent;
    options.factory.connect_timeout = settings.connect_timeout;
    options.factory.skip_tls_verify = settings.skip_tls_verify;
    // Custom headers may carry credentials: never let a redirect take them to another host.
    options.factory.no_redirects = !settings.custom_headers.empty();
    options.factory.env = env;
    options.endpoint = chat_endpoint(settings.base_url);
    // The client factory, the holder and the provider all get the same snapshot, so proxy and
    // other lookups agree.
    options.env = env;
    auto holder = HttpClientHolder::create(std::move(options));
    if (auto* error = std::get_if<ProviderError>(&holder)) return std::move(*error);

    auto provider = std::make_shared<OpenAiCompatProvider>(
        std::move(settings), std::get<std::shared_ptr<HttpClientHolder>>(std::move(holder)), history);
    // With null, the provider keeps the environment it was constructed with.
    if (env) provider->set_env(env);
    return provider;
}

}  // namespace openai_compat

std::variant<HttpClientPtr, ProviderError> build_http_client(HttpClientFactory factory, const EnvSnapshot* env) {
    // A null argument leaves an environment already set in the recipe alone.
    if (env) factory.env = env;
    auto built = factory.build(/*tls12=*/false, std::nullopt);
    if (auto* error = std::get_if<ProviderError>(&built)) {
        constexpr std::string_view kPrefix = "http client build failed: ";
        // The prefix is added only when absent, so it never appears twice. Status and code are
        // then cleared, because no HTTP exchange stands behind a failed build.
        if (!std::string_view(error->message).starts_with(kPrefix)) error->message.insert(0, kPrefix);
        error->http_status.reset();
        error->code.clear();
    }
    return built;
}

}  // namespace quorvel::capabilities::provider
