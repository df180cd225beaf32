// Credential texts of provider entries and accounts, and the reasoning-effort filter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "config/presets.hpp"
#include "config/provider.hpp"

namespace quorvel::config {

// Replaces ${NAME}, ${NAME:-default} and $NAME references; never fails.
std::string expand_env_refs(std::string_view text, const EnvSnapshot& env);

// The credential of a legacy provider entry, or nothing.
std::optional<std::string> resolve_provider_api_key(const ProviderConfig& provider,
                                                    const EnvSnapshot& env);

// The credential of an account with its preset, or nothing.
std::optional<std::string> resolve_account_api_key(const ProviderAccountConfig& account,
                                                   const ProviderPreset& preset,
                                                   const EnvSnapshot& env);

// The five effort words in their order.
inline constexpr std::string_view kEffortWords[] = {"low", "medium", "high", "xhigh", "max"};

// The effort when it is "auto" or one of the supported words (those of the five named in
// `levels`, or all five when the levels name none); otherwise nothing. Trimmed, ASCII case
// ignored; the value is returned as given.
std::optional<std::string> supported_reasoning_effort(
    const std::optional<std::string>& effort,
    const std::optional<std::vector<std::string>>& levels);

}  // namespace quorvel::config
