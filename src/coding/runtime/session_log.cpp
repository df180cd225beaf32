// Reading the session log and refreshing the in-memory snapshot.
#include "coding/runtime/session_log.hpp"

#include <string>

#include "base/async/runtime.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/paths.hpp"
#include "coding/runtime/agent_stop.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

async::Task<RuntimeAnswer<std::vector<kernel::session::EventRecord>>> read_session_log(const RuntimeState& state) {
    using Answer = RuntimeAnswer<std::vector<kernel::session::EventRecord>>;
    if (!state.parts) co_return Answer(RuntimeError::unavailable());
    const parts::SessionBinding& session = state.parts->session;
    if (!session.session_id || !session.session_store) co_return Answer(RuntimeError::unavailable());
    const std::filesystem::path dir = session.session_store->dir;
    const std::string id = *session.session_id;
    auto load = [dir, id]() -> Result<std::vector<kernel::session::EventRecord>, std::optional<Error>> {
        // A legacy-layout session has no event log to read.
        if (!capabilities::session::has_index(dir, id)) return std::optional<Error>();
        auto records = capabilities::session::load_event_state(dir, id);
        if (!records) return std::optional<Error>(std::move(records).error());
        return std::move(*records);
    };
    auto loaded = co_await async::spawn_blocking(load);
    if (loaded) co_return Answer(std::move(*loaded));
    if (!loaded.error()) co_return Answer(RuntimeError::unavailable());
    co_return Answer(RuntimeError::reconfigure_failed(std::string(kSessionLogUnreadable) + loaded.error()->to_string()));
}

void refresh_memory_snapshot(const parts::SessionBinding& binding, const StopOutcome& outcome,
                             std::shared_ptr<const kernel::SessionSnapshot>& memory_snapshot) {
    if (binding.session_id || !outcome.snapshot) return;
    auto snapshot = std::make_shared<kernel::SessionSnapshot>();
    snapshot->messages = outcome.snapshot->messages;
    memory_snapshot = std::move(snapshot);
}

}  // namespace quorvel::coding::runtime
