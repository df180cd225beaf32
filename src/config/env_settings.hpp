// Endpoint, brand and feature settings taken from QUORVEL_ environment variables.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_info.hpp"
#include "base/env.hpp"

namespace quorvel::config {

// Built-in defaults of the URL and host settings are the service constants of base/build_info.hpp.
inline constexpr std::string_view kDefaultBrevixProviderPrefix = "Verrow";

// --- Readers over a given environment (the accessors below use the process snapshot) ---

// Trimmed, every trailing "/" removed; blank gives `default_url`.
std::string env_url_setting(const EnvSnapshot& env, std::string_view name, std::string_view default_url);
// Set: the trimmed non-empty comma-separated items (possibly none); unset: `defaults`.
std::vector<std::string> env_list_setting(const EnvSnapshot& env, std::string_view name,
                                          std::span<const std::string_view> defaults);
// QUORVEL_TRUSTED_HOSTS as a list, each entry stripped of leading/trailing dots and
// ASCII lower-cased, empty entries dropped.
std::vector<std::string> env_host_list(const EnvSnapshot& env, std::span<const std::string_view> defaults);
// QUORVEL_ENABLE_RELAY: off only for "0", "false", "no", "off".
bool env_relay_enabled(const EnvSnapshot& env);
// QUORVEL_BREVIX_PROVIDER_PREFIX when it is non-empty [A-Za-z0-9_-]+ after trimming, else "Verrow".
std::string env_brevix_provider_prefix(const EnvSnapshot& env);
std::vector<std::string> provider_prefixes_for(std::string_view prefix);
std::vector<std::string> provider_names_for(std::string_view prefix);
// QUORVEL_BRAND_NAME / QUORVEL_OAUTH_PROVIDER_NAME: the untrimmed value when its trimmed
// value is not empty. Read at every configuration load, not once.
std::optional<std::string> brand_name_override(const EnvSnapshot& env);
std::optional<std::string> oauth_provider_name_override(const EnvSnapshot& env);

// Whether `host` equals an entry or ends with "." and the entry, ASCII case ignored.
bool host_matches(std::string_view host, std::span<const std::string> entries);

// --- Once-per-process accessors ---

const std::string& platform_server_url();
const std::string& brevix_api_base();
const std::string& brevix_llm_base_url();
const std::string& update_manifest_url();
const std::string& update_download_base();
const std::string& desktop_download_url();
const std::string& app_relay_url();
bool relay_enabled();
const std::string& brevix_provider_prefix();
const std::vector<std::string>& brevix_provider_prefixes();
const std::vector<std::string>& brevix_provider_names();
const std::vector<std::string>& trusted_hosts();
const std::vector<std::string>& plugin_auto_install_sources();
const std::vector<std::string>& plugin_marketplaces();

namespace system_proxy {
// The hosts whose connections may be capped at TLS 1.2.
const std::vector<std::string>& tls12_hosts();
// The same list read from `env` (the process snapshot gives the once-read list).
std::vector<std::string> tls12_hosts(const EnvSnapshot& env);
}  // namespace system_proxy

}  // namespace quorvel::config
