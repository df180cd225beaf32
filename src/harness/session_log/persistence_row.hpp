// The `session-persistence-jsonl` row: every committed event of a persisted session appended to
// its JSON Lines log by one writer task, and the same logs answering `session-persistence`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/async/channel.hpp"
#include "harness/events.hpp"
#include "harness/session.hpp"
#include "harness/session_log/jsonl_session_log.hpp"
#include "plexus/context.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::harness::session_log {

inline constexpr std::string_view kPersistenceRowId = "session-persistence-jsonl";

// Where the row's one-line failure reports go; standard error unless a test listens.
using FailureLines = std::function<void(std::string_view line)>;

struct QueuedEntry {
    std::string session_id;
    LogRecord entry;
};

// What the commit handler needs: the row's context for the `agents` lookup, and the writer's queue.
struct ForwardState {
    plexus::Context ctx;
    async::Sender<QueuedEntry> queue;
};

// Queues a copy of a committed entry for the writer, unless its agent is known and not persisted
// or the kind is never written; never waits, and drops the entry once the writer is gone.
void forward_committed(ForwardState& state, const EventCommitted& committed);

// Creates the new agent's log with its header when the agent persists its session.
void on_agent_created(const plexus::Context& ctx, const JsonlSessionLog& log, std::uint64_t agent_id,
                      const FailureLines& report);

// Appends each queued entry on its own, in queue order, until the queue closes and is drained.
// An append that fails twice stops that session's log, reported in one line, so its file stays a
// gap-free prefix of the session.
async::Task<void> writer_task(std::shared_ptr<const JsonlSessionLog> log, async::Receiver<QueuedEntry> queue,
                              FailureLines report);

// The "session-event-log/this-session" text for the asking context's session; none without one,
// or when its agent does not persist its session.
std::optional<std::string> this_session_text(const plexus::Context& asking, const JsonlSessionLog& log);

std::shared_ptr<plexus::Plugin> persistence_row(FailureLines report = {});

}  // namespace quorvel::harness::session_log
