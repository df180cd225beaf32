// The assembly's part in a turn's usage events: the `telemetry` hook and the `tool-telemetry`
// middleware, created over the runtime's sink and put in the host's registries.
#pragma once

#include <optional>
#include <string>

#include "coding/on_harness/host_bindings.hpp"

namespace quorvel::coding::on_harness {

// Nothing without a sink in `config`: the tree then carries neither.
void bind_turn_telemetry(HostRowBindings& host, const CodingAgentConfig& config,
                         const std::optional<std::string>& session_id);

}  // namespace quorvel::coding::on_harness
