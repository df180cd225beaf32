// The three ways the runtime start reads its numeric and presence variables from the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/env.hpp"

namespace quorvel::coding::runtime {

// A trimmed unsigned 64-bit decimal above 0; unset, unreadable or 0 give none.
std::optional<std::uint64_t> env_positive_u64(const EnvSnapshot& env, std::string_view name);
// A trimmed unsigned 32-bit decimal (0 included); unset or unreadable give `default_value`.
std::uint32_t env_u32_or(const EnvSnapshot& env, std::uint32_t default_value, std::string_view name);
// The variable is present and its trimmed value is not empty.
bool env_is_set(const EnvSnapshot& env, std::string_view name);

}  // namespace quorvel::coding::runtime
