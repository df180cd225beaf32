// The assembly's view of a runtime start, read from the runtime's configuration.
#include "coding/on_harness/host_bindings.hpp"

#include "coding/runtime/runtime_limits.hpp"

namespace quorvel::coding::on_harness {

CodingAgentConfig coding_agent_config(const runtime::RuntimeConfig& config, bool attended) {
    CodingAgentConfig out;
    out.working_dir = config.settings.working_dir;
    out.product_dirs = config.settings.product_dirs;
    out.config = config.settings.config;
    if (config.settings.model) {
        out.model = config.settings.model->model;
        out.system_prompt = config.settings.model->system_prompt;
    }
    out.is_attended = attended;
    return out;
}

}  // namespace quorvel::coding::on_harness
