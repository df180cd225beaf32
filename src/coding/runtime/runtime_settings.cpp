// Turning the configuration and the environment into the runtime start's settings.
#include "coding/runtime/runtime_settings.hpp"

#include "base/text.hpp"
#include "capabilities/shell/permission_settings.hpp"
#include "coding/runtime/runtime_env.hpp"
#include "config/gateway.hpp"
#include "config/switches.hpp"

namespace quorvel::coding::runtime {

// Gathers the start's settings from the configuration and the environment. The model is chosen
// first, because the context window, provider type and image support are derived from it.
// Permission rules and external agents follow, and their warnings end up in one list of notices.
// For web search, a value set in the environment keeps the configured one out of the result.
std::optional<config::ResolvedModel> choose_runtime_model(const config::Config& config,
                                                          std::optional<std::string_view> selector,
                                                          const EnvSnapshot& env) {
    const config::GatewaySettings gateway = config::GatewaySettings::from_env(env);
    std::optional<std::string> name =
        selector ? std::optional<std::string>(std::string(*selector)) : config::default_model_name(config);
    if (name) {
        // A name that fails to resolve is no error here: control falls through to the catalogue,
        // so the model returned can differ from the one selected.
        if (Result<config::ResolvedModel> resolved = config::resolve_model(config, *name, env, gateway)) return *resolved;
    }
    // The first entry that resolves wins, so the catalogue's own order decides.
    for (const auto& [catalog_name, profile] : config::model_catalog(config, gateway)) {
        if (Result<config::ResolvedModel> resolved = config::resolve_model(config, catalog_name, env, gateway))
            return *resolved;
    }
    return std::nullopt;
}

WebSearchSettings web_search_from_config(const config::WebSearchConfig& section, const EnvSnapshot& env) {
    WebSearchSettings out;
    std::string_view provider = text::trim(section.provider);
    // A provider of blanks only counts as unset. When the environment names one, the field stays
    // empty rather than taking the environment's value.
    if (!provider.empty() && !env_is_set(env, "QUORVEL_WEB_SEARCH_PROVIDER")) out.provider = std::string(provider);
    if (section.api_key) {
        std::string_view key = text::trim(section.api_key->expose());
        if (!key.empty() && !env_is_set(env, "EXA_API_KEY")) out.api_key = config::Secret(std::string(key));
    }
    return out;
}

RuntimeSettings runtime_settings_from_config(const config::Config& config,
                                             std::optional<std::string_view> model_selector,
                                             config::ProductDirs product_dirs, bool allow_bypass,
                                             const EnvSnapshot& env) {
    RuntimeSettings out;
    out.model = choose_runtime_model(config, model_selector, env);
    // Without a model the defaults stay: a window of 128000 and provider type "openai". An empty
    // protocol also keeps that type.
    if (out.model) {
        out.context_window = out.model->context_window;
        if (!out.model->protocol.empty()) out.provider_type = out.model->protocol;
    }

    auto permissions = capabilities::shell::permission_rules::load_permission_rules(config.permissions);
    out.permission_rules = std::move(permissions.rules);
    // This assignment replaces the list, so it has to come before the agents' notices are
    // appended.
    out.notices = std::move(permissions.warnings);

    ExternalAgentSettings agents = external_agent_settings(config.subagent, allow_bypass);
    out.external_agents = std::move(agents.agents);
    out.notices.insert(out.notices.end(), agents.notices.begin(), agents.notices.end());

    out.verrow_tools = config::parse_flag(env.get("QUORVEL_VERROW"), config.tools.verrow.enabled);
    out.loop_max_rounds = env_u32_or(env, config.loop_config.max_rounds, "QUORVEL_LOOP_MAX_ROUNDS");
    out.turn_max_rounds = env_u32_or(env, config.coding.max_rounds, "QUORVEL_TURN_MAX_ROUNDS");
    out.allow_bypass = allow_bypass;

    out.lsp.config = config.lsp;
    // Uses `product_dirs` before it is moved into the result further down.
    out.lsp.log_path = product_dirs.user_data_dir / "logs" / "lsp.log";
    std::optional<std::string_view> init_options = env.get("QUORVEL_LSP_INIT_OPTIONS");
    // Case does not matter, so "OFF" works too; an unset variable or another word leaves the init
    // options on.
    out.lsp.init_options_off = init_options && text::ascii_iequals(*init_options, "off");

    out.web_search = web_search_from_config(config.web_search, env);
    out.automation_approval = config.permissions.automation_approval == config::AutomationApproval::inherit;
    out.todo_default = config.tools.todo.enabled;
    out.todo_eager = config.tools.todo.eager;
    // False when no model was resolved.
    out.allow_images = out.model && out.model->supports_vision;
    out.product_dirs = std::move(product_dirs);
    // A copy of its own, so the settings do not depend on how long the caller's `config` lives.
    out.config = std::make_shared<const config::Config>(config);
    return out;
}

}  // namespace quorvel::coding::runtime
