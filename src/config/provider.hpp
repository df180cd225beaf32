// Records of [providers.*], [models.*] and [provider_accounts.*] entries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/secret.hpp"

namespace quorvel::config {

// Custom HTTP headers: lower-cased name to value, in byte order of the name. Values are
// secrets: views show the names only.
using HeaderMap = std::map<std::string, std::string>;

inline constexpr std::uint64_t kDefaultContextWindow = 128000;

// A legacy [providers.<name>] entry; also the shape every provider back end is built from.
struct ProviderConfig {
    std::string type;
    std::optional<Secret> api_key;
    std::string model;
    std::optional<std::string> base_url;
    std::optional<std::string> system_prompt;
    std::optional<bool> supports_vision;
    std::optional<std::string> user_agent;
    HeaderMap headers;
    std::uint64_t context_window = kDefaultContextWindow;
    std::optional<std::uint64_t> max_tokens;
    std::optional<std::string> thinking_type;
    std::optional<std::string> thinking_keep;
    std::optional<std::string> reasoning_history;
    std::optional<std::string> reasoning_effort;
    std::optional<std::vector<std::string>> reasoning_effort_levels;
    std::optional<bool> thinking_enabled;
    std::optional<std::uint32_t> thinking_budget;
    bool skip_tls_verify = false;
    std::optional<std::int64_t> capable_model;
    std::optional<std::uint32_t> retry_max_attempts;
    // Runtime only, never read from the file: marks an entry a whole-file save leaves out.
    bool ephemeral = false;

    bool operator==(const ProviderConfig&) const = default;
};

// A [models.<id>] profile: one model bound to a provider account.
struct ModelProfileConfig {
    std::string account;
    std::string model;
    std::optional<std::string> display_name;
    std::optional<std::string> system_prompt;
    std::optional<bool> supports_vision;
    std::uint64_t context_window = kDefaultContextWindow;
    std::optional<std::uint64_t> max_tokens;
    std::optional<std::int64_t> capable_model;
    std::optional<std::string> note;
    std::optional<std::string> thinking_type;
    std::optional<std::string> thinking_keep;
    std::optional<std::string> reasoning_history;
    std::optional<std::string> reasoning_effort;
    std::optional<std::vector<std::string>> reasoning_effort_levels;
    std::optional<bool> thinking_enabled;
    std::optional<std::uint32_t> thinking_budget;
    std::optional<std::uint32_t> retry_max_attempts;
    std::optional<std::string> origin;
    std::optional<std::uint32_t> rank;

    bool operator==(const ModelProfileConfig&) const = default;
};

// A [provider_accounts.<id>] entry: one account at one model service.
struct ProviderAccountConfig {
    std::string provider;
    std::optional<std::string> display_name;
    std::optional<Secret> api_key;
    std::optional<std::string> base_url;
    std::optional<std::string> user_agent;
    HeaderMap headers;
    bool skip_tls_verify = false;
    std::optional<std::string> enterprise_url;
    // Runtime only, never read from the file: marks an account a whole-file save leaves out.
    bool ephemeral = false;

    bool operator==(const ProviderAccountConfig&) const = default;
};

using ProviderMap = std::unordered_map<std::string, ProviderConfig>;
using ModelProfileMap = std::unordered_map<std::string, ModelProfileConfig>;
using ProviderAccountMap = std::unordered_map<std::string, ProviderAccountConfig>;

}  // namespace quorvel::config
