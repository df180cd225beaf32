// Host bindings for the host layer and catalogue tests.
#pragma once

#include "coding/on_harness/host_layer.hpp"

namespace quorvel::coding::on_harness::testing {

// Every flag of the host rows' bindings set (the session store is not a flag).
inline HostPresence every_binding() {
    HostPresence p;
    p.plan_mode = p.hooks_engine = p.project_instructions = p.host_tools = p.skills = true;
    p.tool_registry = p.capability_commands = p.mcp = p.mcp_telemetry = p.delegated_model_host = true;
    p.team_progress = p.native_compaction_checkpoint = p.compaction_replacement = p.config_file = true;
    p.keyed_web_search = p.front_end_feed = true;
    return p;
}

}  // namespace quorvel::coding::on_harness::testing
