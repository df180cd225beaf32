// The seam to the runtime's state machine: what the start sequence asks of it before and at spawn.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/task.hpp"
#include "base/result.hpp"
#include "capabilities/provider/provider.hpp"
#include "coding/parts/runtime_parts.hpp"
#include "coding/runtime/runtime_limits.hpp"
#include "coding/runtime/start_options.hpp"
#include "coding/runtime/wakeup.hpp"
#include "kernel/tool.hpp"

namespace quorvel::coding::runtime {

struct RuntimeRecord;

class RuntimeSpine {
public:
    virtual ~RuntimeSpine() = default;

    // Puts the services an earlier runtime shared onto the new configuration.
    virtual void rebuild_shared_services(RuntimeConfig& config, SharedServices& services) = 0;
    virtual void set_mode_switches(parts::RuntimeParts& parts, const RuntimeConfig& config) = 0;
    virtual std::uint8_t mode_switch_state(const parts::RuntimeParts& parts) = 0;
    // The `schedule_wakeup` tool over the runtime's wake-up channel and its loop-active flag.
    virtual kernel::ToolHandle schedule_wakeup_tool(async::Sender<WakeupRequest> wakeups,
                                                    std::shared_ptr<std::atomic<bool>> loop_active) = 0;
    // Fills the parts' delegation slots (subagents, reviews, tiers) from the provider; returns the
    // one the harness uses.
    virtual std::shared_ptr<capabilities::provider::Provider> delegated_providers(
        parts::RuntimeParts& parts, RuntimeConfig& config, std::shared_ptr<capabilities::provider::Provider> provider) = 0;
    // Opens the bound session's event log; blocking file work, called on the blocking pool.
    virtual Result<void> event_session(parts::RuntimeParts& parts, const RuntimeConfig& config) = 0;
    // Lists a resumed session again in the session pickers.
    virtual void relist_resumed_session(const parts::RuntimeParts& parts) = 0;
    // The runtime's main task over everything the start built.
    virtual async::Task<void> main_task(RuntimeRecord record) = 0;
};

}  // namespace quorvel::coding::runtime
