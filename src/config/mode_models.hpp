// Mode models: the model and reasoning effort pinned to the plan and build modes, validated
// against the model catalogue and edited in config.toml so that it never holds a bad binding.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/toml/document.hpp"
#include "config/config.hpp"
#include "config/model_resolution.hpp"
#include "i18n/language.hpp"

namespace quorvel::config {

// A trimmed effort that names one of the five effort words (ASCII case ignored), else whether
// the level list names any of them.
bool reasoning_effort_available(const std::optional<std::string>& effort,
                                const std::optional<std::vector<std::string>>& levels);

}  // namespace quorvel::config

namespace quorvel::config::mode_models {

// Nothing when the binding can be applied, else the error text: "Mode model selection cannot be
// empty", a resolution error, "Unknown reasoning effort: x", "Model m does not support reasoning
// effort x".
std::optional<std::string> resolve_binding(const Config& config, const ModeModelBinding& binding,
                                           const EnvSnapshot& env = process_env(),
                                           const GatewaySettings& gateway = GatewaySettings::process());

// Sets (a non-blank value, written untrimmed) or removes one of modes.{plan,build}.{model,
// reasoning_effort}. A new model drops an effort it does not offer; an effort it does not offer
// is refused. On error `doc` is left exactly as it was.
std::optional<std::string> set_mode_models(toml::Document& doc, std::string_view key,
                                           const std::optional<std::string>& value,
                                           const EnvSnapshot& env = process_env(),
                                           const GatewaySettings& gateway = GatewaySettings::process());

// The settings panel's label of modes.{plan,build}.{model,reasoning_effort}; empty for other keys.
std::string setting_label(std::string_view key, i18n::UiLanguage language);

// Every catalogue model that resolves, as a choice, sorted by id.
std::vector<ModeModelChoice> model_choices(const Config& config, const EnvSnapshot& env = process_env(),
                                           const GatewaySettings& gateway = GatewaySettings::process());

}  // namespace quorvel::config::mode_models
