// The persona rows: the role text that stands first in the system prompt, for the coding
// product (`persona-coding`, with the product's or user's `extra`) and for a read-only security
// reviewer (`persona-security`).
#pragma once

#include <memory>
#include <string_view>

#include "plexus/plugin.hpp"

namespace quorvel::harness::persona_rows {

extern const std::string_view kCodingText;
extern const std::string_view kSecurityText;

std::shared_ptr<plexus::Plugin> coding_plugin();
std::shared_ptr<plexus::Plugin> security_plugin();

}  // namespace quorvel::harness::persona_rows
