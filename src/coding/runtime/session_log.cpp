// Reading the session log and refreshing the in-memory snapshot.
#include "coding/runtime/session_log.hpp"

#include <string>

#include "base/async/runtime.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/paths.hpp"
#include "coding/runtime/agent_stop.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

// Moves conversation history between storage, memory and a session binding. With a stored session
// the history is read from the event log on a blocking thread; without a session id it lives in a
// shared snapshot, replaced after a stop and handed to the binding before the next harness is
// composed. The session id decides which side applies, so the two snapshot functions do nothing
// when it is set.
async::Task<RuntimeAnswer<std::vector<kernel::session::EventRecord>>> read_session_log(const RuntimeState& state) {
    using Answer = RuntimeAnswer<std::vector<kernel::session::EventRecord>>;
    if (!state.parts) co_return Answer(RuntimeError::unavailable());
    const parts::SessionBinding& session = state.parts->session;
    if (!session.session_id || !session.session_store) co_return Answer(RuntimeError::unavailable());
    // The directory and id are copied so that the blocking job owns its inputs and does not touch
    // the runtime state from another thread.
    const std::filesystem::path dir = session.session_store->dir;
    const std::string id = *session.session_id;
    // None: a legacy-layout session, which has no event log to read.
    auto load = [dir, id]() -> std::optional<Result<std::vector<kernel::session::EventRecord>>> {
        if (!capabilities::session::has_index(dir, id)) return std::nullopt;
        return capabilities::session::load_event_state(dir, id);
    };
    auto loaded = co_await async::spawn_blocking(load);
    // Two layers are unwrapped in turn: an empty optional means there is no event log, and a
    // failed result inside it means the log exists but could not be loaded.
    if (!loaded) co_return Answer(RuntimeError::unavailable());
    if (!*loaded) {
        co_return Answer(
            RuntimeError::reconfigure_failed(std::string(kSessionLogUnreadable) + loaded->error().to_string()));
    }
    co_return Answer(std::move(**loaded));
}

void refresh_memory_snapshot(const parts::SessionBinding& binding, const StopOutcome& outcome,
                             std::shared_ptr<const kernel::SessionSnapshot>& memory_snapshot) {
    if (binding.session_id || !outcome.snapshot) return;
    // A new snapshot replaces the old one instead of editing it, so holders of the earlier pointer
    // keep an unchanged conversation. Only the messages are carried over.
    auto snapshot = std::make_shared<kernel::SessionSnapshot>();
    snapshot->messages = outcome.snapshot->messages;
    memory_snapshot = std::move(snapshot);
}

void seed_memory_snapshot(parts::SessionBinding& binding,
                          const std::shared_ptr<const kernel::SessionSnapshot>& memory_snapshot) {
    if (binding.session_id || !memory_snapshot) return;
    binding.live_conversation = memory_snapshot;
}

}  // namespace quorvel::coding::runtime
