// The spine a real start runs: its main task is the coding runtime's task.
#pragma once

#include "coding/runtime/runtime_spine.hpp"

namespace quorvel::coding::runtime {

// The start-up hooks whose subsystems are not built yet do the least: the mode switches stay as
// they are.
class CodingRuntimeSpine : public RuntimeSpine {
public:
    void rebuild_shared_services(RuntimeConfig& config, SharedServices& services) override;
    void set_mode_switches(parts::RuntimeParts& parts, const RuntimeConfig& config) override;
    std::uint8_t mode_switch_state(const parts::RuntimeParts& parts) override;
    kernel::ToolHandle schedule_wakeup_tool(async::Sender<WakeupRequest> wakeups,
                                            std::shared_ptr<std::atomic<bool>> loop_active) override;
    std::shared_ptr<capabilities::provider::Provider> delegated_providers(
        parts::RuntimeParts& parts, RuntimeConfig& config,
        std::shared_ptr<capabilities::provider::Provider> provider) override;
    Result<void> event_session(parts::RuntimeParts& parts, const RuntimeConfig& config) override;
    void relist_resumed_session(const parts::RuntimeParts& parts) override;
    async::Task<void> main_task(RuntimeRecord record) override;
};

}  // namespace quorvel::coding::runtime
