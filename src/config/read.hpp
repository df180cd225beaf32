// Reading config.toml into Config and its section records, with TomlReadError on failure.
#pragma once

#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "base/toml/document.hpp"
#include "config/config.hpp"

namespace quorvel::config {

using TomlReadError = toml::ReadError;
template <typename T>
using TomlReadResult = toml::ReadResult<T>;

// How values are taken. Strict: exactly the TOML kinds each key names, enumerations also as
// one-entry tables. Lenient (run-time loads): a date-time counts as its text wherever text is
// wanted, and an enumeration must be a string.
enum class ReadStyle { strict, lenient };

// Reads the text strictly into a Config; the first fault anywhere fails the whole read.
TomlReadResult<Config> parse_config_strict(std::string_view text);

// A key of the file that no record knows: its dotted path and the key it is close to, if any.
struct UnknownKey {
    std::string path;
    std::optional<std::string> suggestion;
    bool operator==(const UnknownKey&) const = default;
};

// The root reader over an already parsed root table. `source` is the text it came from, kept
// (with its credentials masked) in a failure so its display can show the line at fault. With
// `unknown`, the keys no record knows are collected there (in the order met).
TomlReadResult<Config> visit_config_text(const toml::Value& root, std::string_view source,
                                         ReadStyle style = ReadStyle::strict,
                                         std::vector<UnknownKey>* unknown = nullptr);

// Section readers over one value of a document (errors carry paths relative to the value).
TomlReadResult<NetworkConfig> read_network_config(const toml::Value& value, std::string_view source,
                                                  ReadStyle style = ReadStyle::strict);
TomlReadResult<ProxyConfig> read_proxy_config(const toml::Value& value, std::string_view source,
                                              ReadStyle style = ReadStyle::strict);
TomlReadResult<ProviderConfig> read_provider_config(const toml::Value& value, std::string_view source,
                                                    ReadStyle style = ReadStyle::strict);
TomlReadResult<ProviderAccountConfig> read_provider_account_config(
    const toml::Value& value, std::string_view source, ReadStyle style = ReadStyle::strict);
TomlReadResult<ModelProfileConfig> read_model_profile_config(const toml::Value& value,
                                                             std::string_view source,
                                                             ReadStyle style = ReadStyle::strict);
// The `network` value read through a record whose only key is `proxy` (every other key is
// skipped): what is applied to the process before clients are built outside a session.
TomlReadResult<ProxyConfig> read_proxy_network_section(const toml::Value& network,
                                                       std::string_view source);
// A `telemetry` value, for callers that read that one key with a root record of their own.
TomlReadResult<TelemetryConfig> read_telemetry_config(const toml::Value& value, std::string_view source,
                                                      ReadStyle style = ReadStyle::strict);
// A `headers` value: validated, lower-cased names in byte order.
TomlReadResult<HeaderMap> read_custom_headers(const toml::Value& value, std::string_view source,
                                              ReadStyle style = ReadStyle::strict);

// Masks every credential in the text an error shows lines of, and URL user information in its
// message (config/secret_mask.hpp). Every reading error of the configuration passes here.
void mask_secrets_in(TomlReadError& error);

// Parse options every configuration read uses: integers up to the unsigned 64-bit range.
toml::ParseOptions config_parse_options();

}  // namespace quorvel::config
