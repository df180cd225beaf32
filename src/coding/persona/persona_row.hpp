// The `persona-quorvel` row: the coding product's identity and working rules as the first
// system-prompt fragment, in place of the harness's generic persona.
#pragma once

#include <memory>
#include <string_view>

#include "plexus/plugin.hpp"

namespace quorvel::coding::persona {

inline constexpr std::string_view kPersonaRowId = "persona-quorvel";

std::shared_ptr<plexus::Plugin> persona_row();

}  // namespace quorvel::coding::persona
