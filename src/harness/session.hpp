// The agent's in-memory session log: commits with sequence numbers, publication and the queries over it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "harness/detail/rw_guarded.hpp"
#include "kernel/session/event.hpp"
#include "plexus/ids.hpp"

namespace quorvel::capabilities::session {
struct SessionMeta;  // the session store's metadata record, carried here unread
}

namespace quorvel::plexus {
struct PlexusCore;
}

namespace quorvel::harness {

using kernel::session::SessionEvent;
// event, seq (from 1, strictly increasing), at: commit time in Unix milliseconds.
using LogRecord = kernel::session::EventRecord;

// The clock service of a session: Unix time in milliseconds.
class SessionClock {
public:
    virtual ~SessionClock() = default;
    virtual std::uint64_t now_ms() const = 0;
};

// Unix milliseconds from `clock` (0 before 1970); the built-in clock reads the system clock.
std::shared_ptr<SessionClock> session_clock(const Clock& clock);
std::shared_ptr<SessionClock> system_session_clock();
std::uint64_t unix_ms(const Clock& clock);

struct SessionMetadata {
    std::string session_id;
    std::uint64_t created_at = 0;
    std::uint64_t inherited = 0;  // leading records that came from a parent session
    std::shared_ptr<const capabilities::session::SessionMeta> loaded;  // what a resume loaded
};

class Session {
public:
    Session(SessionMetadata metadata, std::shared_ptr<SessionClock> clock)
        : metadata_(std::move(metadata)), clock_(std::move(clock)) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const SessionMetadata& metadata() const { return metadata_; }
    const std::string& id() const { return metadata_.session_id; }
    const SessionClock& clock() const { return *clock_; }

    std::uint64_t turn() const { return turn_.load(std::memory_order_acquire); }
    // The turn driver moves it forward when a turn starts.
    void advance_turn(std::uint64_t turn);

private:
    friend struct SessionAccess;
    SessionMetadata metadata_;
    std::shared_ptr<SessionClock> clock_;
    struct LogState {
        std::vector<LogRecord> records;
        // Kept as records arrive, so the per-request queries need not walk the log.
        std::optional<std::uint64_t> max_request_id;
        std::optional<std::size_t> title_index;  // newest `titled` record past the inherited ones
    };
    detail::RwGuarded<LogState> log_{"session log poisoned"};
    std::atomic<std::uint64_t> next_seq_{1};
    std::atomic<std::uint64_t> turn_{0};
};

struct CompactionFacts {
    std::string summary;
    std::vector<kernel::session::RewrittenText> rewrites;
    std::optional<std::string> degradation_note;
    std::uint64_t through = 0;
    std::uint64_t from = 0;
};

namespace session {

// Appends the event, publishes EventCommitted in `realm`, brings the visible projections up to
// date and returns the new seq. Cannot fail.
std::uint64_t commit(plexus::PlexusCore& core, plexus::RealmId realm, Session& session, SessionEvent event);
// commit inside a preparation timer named after the event's kind.
std::uint64_t commit_timed(plexus::PlexusCore& core, plexus::RealmId realm, Session& session, SessionEvent event);

std::vector<LogRecord> log_events(const Session& session);
std::vector<LogRecord> events_since(const Session& session, std::uint64_t cursor);
// Records with cursor < seq <= through; a bounded tail copy.
std::vector<LogRecord> events_between(const Session& session, std::uint64_t cursor, std::uint64_t through);
std::vector<LogRecord> events_through(const Session& session, std::uint64_t cursor);
std::vector<LogRecord> events_before(const Session& session, std::uint64_t cursor);
std::size_t log_len(const Session& session);
std::uint64_t last_seq(const Session& session);
std::uint64_t next_request_id(const Session& session);
std::uint32_t last_prompt_tokens(const Session& session);
std::optional<std::string> current_title(const Session& session);

// Parses the harness web front end's `after` query parameter (the text after "?", without it).
Result<std::uint64_t> parse_after_cursor(std::string_view query);

void restore(Session& session, std::vector<LogRecord> records);

void commit_compaction_facts(plexus::PlexusCore& core, plexus::RealmId realm, Session& session,
                             const CompactionFacts& facts);

}  // namespace session

}  // namespace quorvel::harness
