// What a front end hands the runtime start: the chosen model, rules, agents, caps and switches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "coding/runtime/external_agents.hpp"
#include "config/config.hpp"
#include "config/model_resolution.hpp"
#include "config/product_dirs.hpp"
#include "config/secret.hpp"

namespace quorvel::capabilities::shell::permission_rules {
class PermissionRules;
}

namespace quorvel::coding::parts {
struct ScheduleService;
}

namespace quorvel::coding::runtime {

inline constexpr std::uint64_t kNoModelContextWindow = 128'000;
inline constexpr std::string_view kFallbackProviderType = "openai";

// The configured web search back end and key, left out where the environment gives its own.
struct WebSearchSettings {
    std::optional<std::string> provider;
    std::optional<config::Secret> api_key;
};

struct RuntimeLspSettings {
    config::LspConfig config;
    std::filesystem::path log_path;
    // QUORVEL_LSP_INIT_OPTIONS is "off": the language servers start without init options.
    bool init_options_off = false;
};

struct RuntimeSettings {
    // None when neither the selection nor any catalogue entry resolves.
    std::optional<config::ResolvedModel> model;
    std::string provider_type{kFallbackProviderType};
    std::uint64_t context_window = kNoModelContextWindow;

    config::ProductDirs product_dirs;
    std::shared_ptr<const capabilities::shell::permission_rules::PermissionRules> permission_rules;
    std::vector<ExternalAgent> external_agents;
    RuntimeLspSettings lsp;
    WebSearchSettings web_search;
    std::uint32_t loop_max_rounds = 0;
    std::uint32_t turn_max_rounds = 0;
    bool verrow_tools = true;
    bool allow_bypass = false;
    std::shared_ptr<const config::Config> config;
    std::optional<std::filesystem::path> config_file;  // where `config` was read from, when the front end says

    // Copied from the configuration for the parts assembly.
    bool automation_approval = false;  // `permissions.automation_approval` is "inherit"
    bool todo_default = true;
    config::TodoEager todo_eager = config::TodoEager::auto_;
    bool allow_images = false;  // the model reads images: handed to the built-in tools

    // The front end's start choices, set after `runtime_settings_from_config`.
    std::filesystem::path working_dir;
    std::shared_ptr<parts::ScheduleService> schedule_service;  // only where tasks can be scheduled
    bool mcp_event_tap = false;  // the front end wants a copy of the MCP events
    std::string runtime_state_text;
    std::uint8_t runtime_state_byte = 0;

    // Shown once the runtime has started: rules and agents that were skipped or bent.
    std::vector<std::string> notices;
};

// The model the start should use: the command line's selector, else the configured default; when
// that does not resolve, the first catalogue entry that does; else none.
std::optional<config::ResolvedModel> choose_runtime_model(const config::Config& config,
                                                          std::optional<std::string_view> selector,
                                                          const EnvSnapshot& env);

WebSearchSettings web_search_from_config(const config::WebSearchConfig& section, const EnvSnapshot& env);

RuntimeSettings runtime_settings_from_config(const config::Config& config,
                                             std::optional<std::string_view> model_selector,
                                             config::ProductDirs product_dirs, bool allow_bypass,
                                             const EnvSnapshot& env);

}  // namespace quorvel::coding::runtime
