// The patches the configuration, the environment and the runtime put on the coding tree's rows.
#pragma once

#include <optional>

#include "base/result.hpp"
#include "coding/on_harness/host_bindings.hpp"
#include "coding/parts/runtime_parts.hpp"

namespace quorvel::coding::on_harness {

// What the host patch list reads besides the configuration.
struct HostPatchInputs {
    bool tools = true;
    bool web = true;
    bool memory_injection = true;
    bool todo = false;
    bool permission_rules = false;  // the permission settings hold at least one rule
    std::optional<parts::SubagentLimits> subagents;  // present when the runtime carries subagent state
};

HostPatchInputs host_patch_inputs(const parts::RuntimeParts& parts, const HarnessOptions& options,
                                  bool permission_rules);

// The layer right after the host layer: one patch per configured row, in a fixed order. Fails on
// a project `search.toml` that cannot be used or a value a row's configuration cannot hold.
Result<Layer> config_rows_layer(const CodingAgentConfig& config);

// The edits appended to the host layer.
Result<Layer> host_patch_list(const CodingAgentConfig& config, const HostPatchInputs& inputs);

}  // namespace quorvel::coding::on_harness
