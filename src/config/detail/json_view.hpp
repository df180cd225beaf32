// The JSON view of the configuration records: what change detection compares, the fingerprint
// hashes and the writer lays out. It holds the keys in the clear, so it stays inside this
// component; only its digest (config/fingerprint.hpp) leaves. Include <nlohmann/json.hpp> to
// use the values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "config/config.hpp"

namespace quorvel::config {

// The 28 keys of the view in declaration order ([datalog], [notifications], [network] and
// [telemetry] are never part of it). Named maps are written in byte order of their names, so
// equal configurations give byte-identical text. Fails only on a path that is not UTF-8:
// "path contains invalid UTF-8 characters".
Result<nlohmann::ordered_json> config_to_json(const Config& config);
// The same, releasing the configuration (and the keys it holds) as soon as it is converted.
Result<nlohmann::ordered_json> config_to_json(Config&& config);

// The view as compact JSON text, the form a fingerprint hashes.
Result<std::string> config_to_json_text(const Config& config);

// `model` and `reasoning_effort`, each only when set: an empty binding is {}.
nlohmann::ordered_json mode_model_binding_to_json(const ModeModelBinding& binding);
// All five operations in order, each "on", "auto", "off" or null when unset.
nlohmann::ordered_json lsp_features_to_json(const LspFeatures& features);
// A list of reasoning effort levels: null when unset, else an array of strings.
nlohmann::ordered_json effort_levels_to_json(const std::optional<std::vector<std::string>>& levels);

}  // namespace quorvel::config
