// The coding runtime's spine.
#include "coding/runtime/runtime_task_spine.hpp"

#include <exception>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "coding/parts/relist_session.hpp"
#include "coding/runtime/delegated_providers.hpp"
#include "coding/runtime/runtime_task.hpp"
#include "coding/runtime/schedule_wakeup_tool.hpp"
#include "coding/runtime/startup_trace.hpp"
#include "coding/runtime/spawn_runtime.hpp"

namespace quorvel::coding::runtime {

// Ties the start-up hooks to the coding runtime: some do nothing or return a neutral value, others
// pass their arguments on to free functions or build the wakeup tool. main_task runs the runtime
// to its end and then takes the app's tree down.
void CodingRuntimeSpine::rebuild_shared_services(RuntimeConfig&, SharedServices&) {}
void CodingRuntimeSpine::set_mode_switches(parts::RuntimeParts&, const RuntimeConfig&) {}
std::uint8_t CodingRuntimeSpine::mode_switch_state(const parts::RuntimeParts&) { return 0; }
kernel::ToolHandle CodingRuntimeSpine::schedule_wakeup_tool(async::Sender<WakeupRequest> wakeups,
                                                            std::shared_ptr<std::atomic<bool>> loop_active) {
    return std::make_shared<ScheduleWakeupTool>(std::move(wakeups), std::move(loop_active));
}
std::shared_ptr<capabilities::provider::Provider> CodingRuntimeSpine::delegated_providers(
    parts::RuntimeParts& parts, RuntimeConfig& config, std::shared_ptr<capabilities::provider::Provider> provider) {
    // The namespace is spelled out because the plain name would find this member function and not
    // the free one.
    return runtime::delegated_providers(parts, config, std::move(provider));
}
Result<void> CodingRuntimeSpine::event_session(parts::RuntimeParts&, const RuntimeConfig&) { return ok(); }
void CodingRuntimeSpine::relist_resumed_session(const parts::RuntimeParts& parts) {
    parts::relist_resumed_session(parts);
}

async::Task<void> CodingRuntimeSpine::main_task(RuntimeRecord record) {
    // The record is moved into the state on the next line, so a copy of the pointer is kept to
    // reach the app, and keep it alive, after the runtime has finished.
    std::shared_ptr<plexus::App> app = record.app;
    co_await run_coding_runtime(runtime_state_from_record(std::move(record)));
    // The rows' services reach one another through the framework core, so the tree would keep
    // itself (and the session's lease with it) alive: taking its rows down breaks those links.
    if (!app) co_return;
    try {
        app->unmount_all();
    } catch (const std::exception& e) {
        // The runtime is already over at this point, so a failed teardown is logged and does not
        // fail the task.
        QV_WARN(startup::kTarget, "taking the coding tree down failed", {"error", std::string(e.what())});
    }
}

}  // namespace quorvel::coding::runtime
