// Config: the in-memory model of config.toml, one field per root key in declaration order.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/invalid_providers.hpp"
#include "config/network.hpp"
#include "config/provider.hpp"
#include "config/sections.hpp"

namespace quorvel::config {

enum class UiLanguage { en, zh_CN };
inline constexpr std::array<std::string_view, 2> kUiLanguageWords{"en", "zh_CN"};

enum class OfflineMode { auto_, on, off };
inline constexpr std::array<std::string_view, 3> kOfflineModeWords{"auto", "on", "off"};

std::string_view ui_language_word(UiLanguage language);
std::string_view offline_mode_word(OfflineMode mode);

struct Config {
    ModeModels modes;
    CompactionConfig compaction;
    SkillsConfig skills;
    std::string default_provider;
    std::optional<std::string> evaluator_provider;
    GoalConfig goal;
    std::optional<std::string> default_workdir;
    ProviderMap providers;
    ProviderAccountMap provider_accounts;
    ModelProfileMap models;
    std::optional<std::string> default_model;
    DatalogConfig datalog;
    NotificationConfig notifications;
    NetworkConfig network;
    bool auto_update = true;
    std::optional<TelemetryConfig> telemetry;
    LspConfig lsp;
    SubAgentConfig subagent;
    TeamConfig team;
    LoopConfig loop_config;
    CodingConfig coding;
    ToolsConfig tools;
    PermissionsConfig permissions;
    std::optional<std::string> vision_preprocessor_provider;
    std::optional<UiLanguage> language;
    std::optional<std::string> init_prompt_file;
    UiConfig ui;
    PluginConfig plugin;
    WebSearchConfig web_search;
    bool keep_interrupted_context = true;
    OfflineMode offline_mode = OfflineMode::off;
    std::optional<std::string> offline_note;
    // Not a key: the [providers.*] tables a lenient load dropped (empty after any other load).
    InvalidProviders invalid_providers;

    // Everyday loads of the file at `path` (see config/load_config.hpp).
    static Result<Config> load(const std::filesystem::path& path);
    static Config load_or_default(const std::filesystem::path& path);
    // The built-in configuration, with the brand names from the environment applied.
    static Config defaults();

    bool operator==(const Config&) const = default;
};

// The 32 root keys in declaration order.
inline constexpr std::array<std::string_view, 32> kConfigKeys{
    "modes", "compaction", "skills", "default_provider", "evaluator_provider", "goal",
    "default_workdir", "providers", "provider_accounts", "models", "default_model", "datalog",
    "notifications", "network", "auto_update", "telemetry", "lsp", "subagent", "team",
    "loop_config", "coding", "tools", "permissions", "vision_preprocessor_provider", "language",
    "init_prompt_file", "ui", "plugin", "web_search", "keep_interrupted_context", "offline_mode",
    "offline_note"};

}  // namespace quorvel::config
