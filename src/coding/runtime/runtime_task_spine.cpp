// The coding runtime's spine.
#include "coding/runtime/runtime_task_spine.hpp"

#include "coding/runtime/runtime_task.hpp"
#include "coding/runtime/spawn_runtime.hpp"

namespace quorvel::coding::runtime {

void CodingRuntimeSpine::rebuild_shared_services(RuntimeConfig&, SharedServices&) {}
void CodingRuntimeSpine::set_mode_switches(parts::RuntimeParts&, const RuntimeConfig&) {}
std::uint8_t CodingRuntimeSpine::mode_switch_state(const parts::RuntimeParts&) { return 0; }
kernel::ToolHandle CodingRuntimeSpine::schedule_wakeup_tool(async::Sender<WakeupRequest>,
                                                            std::shared_ptr<std::atomic<bool>>) {
    return nullptr;
}
std::shared_ptr<capabilities::provider::Provider> CodingRuntimeSpine::delegated_providers(
    std::shared_ptr<capabilities::provider::Provider> provider, RuntimeConfig&) {
    return provider;
}
Result<void> CodingRuntimeSpine::event_session(parts::RuntimeParts&, const RuntimeConfig&) { return ok(); }
void CodingRuntimeSpine::relist_resumed_session(const parts::RuntimeParts&) {}

async::Task<void> CodingRuntimeSpine::main_task(RuntimeRecord record) {
    co_await run_coding_runtime(runtime_state_from_record(std::move(record)));
}

}  // namespace quorvel::coding::runtime
