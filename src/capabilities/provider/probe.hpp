// The connection check: one small chat request that tells whether a base URL, key and model fit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "base/env.hpp"
#include "base/result.hpp"
#include "capabilities/provider/classify.hpp"
#include "config/network.hpp"
#include "i18n/language.hpp"

namespace quorvel::capabilities::provider::probe {

struct ProbeSettings {
    std::string base_url;
    std::optional<std::string> api_key;
    std::optional<std::string> model;
    std::optional<std::string> user_agent;
    bool skip_tls_verify = false;
    HeaderList custom_headers;
    const EnvSnapshot* env = nullptr;  // process_env() when null
};

// The outcome of a check, with the probe URL as shown (no user name, password, query, fragment).
struct ConnectionCheck {
    enum class Kind { ok, key_rejected, model_missing, wrong_path, unreachable, unexpected };

    Kind kind = Kind::ok;
    std::string url;
    std::uint16_t status = 0;                // key_rejected, unexpected
    std::string model;                       // model_missing
    std::string returned;                    // wrong_path: what came back
    std::optional<std::string> suggestion;   // wrong_path: a base URL that answered
    std::string error_text;                  // unreachable, unexpected

    // "ok", "key_rejected", "model_missing", "wrong_path", "unreachable", "unexpected".
    std::string_view kind_word() const;
    // The outcome in the interface language (or the one given).
    std::string message(std::optional<i18n::UiLanguage> language = std::nullopt) const;

    bool operator==(const ConnectionCheck&) const = default;
};

// The text of an invalid custom header, the one failure of a check.
inline constexpr std::string_view kInvalidHeaders = "Invalid HTTP headers";

// One probe of one endpoint base.
async::Task<Result<ConnectionCheck>> send_probe(std::string base_url, const ProbeSettings& settings,
                                                std::optional<config::ProxyConfig> proxy);

// The check of the configured base, with a corrected base URL offered when the path looks wrong
// and the corrected one answers.
async::Task<Result<ConnectionCheck>> check_connection(ProbeSettings settings, std::optional<config::ProxyConfig> proxy);

}  // namespace quorvel::capabilities::provider::probe
