// Reading a reasoning-effort word typed by a person or held in configuration.
#pragma once

#include <optional>
#include <string_view>

#include "kernel/request.hpp"

namespace quorvel::kernel {

// Leading Unicode white space is skipped; the rest must be exactly one word, ASCII case ignored.
std::optional<ReasoningEffort> parse_effort_level(std::optional<std::string_view> text);

}  // namespace quorvel::kernel
