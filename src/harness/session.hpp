// The agent's in-memory session log: commits with sequence numbers, publication and the queries over it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/rw_guarded.hpp"
#include "kernel/message.hpp"
#include "kernel/session/event.hpp"
#include "plexus/ids.hpp"

namespace quorvel::capabilities::session {
struct SessionMeta;  // the session store's metadata record, carried here unread
}

namespace quorvel::plexus {
struct PlexusCore;
}

namespace quorvel::kernel::message {
class ConversationKeeper;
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
    std::optional<std::string> working_dir;  // the directory the agent was created to work in
};

class Session {
public:
    Session(SessionMetadata metadata, std::shared_ptr<SessionClock> clock);
    ~Session();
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
        std::optional<std::uint64_t> title_seq;  // newest `titled` record past the inherited ones
        std::uint64_t appended = 0;              // records ever appended, removed ones included
        std::size_t open_reply_from = 0;         // where the streamed pieces of the open reply may start
        std::uint64_t generation = 0;            // moves on when a restore replaces the records
    };
    quorvel::RwGuarded<LogState> log_{"session log poisoned"};
    std::atomic<std::uint64_t> next_seq_{1};
    std::atomic<std::uint64_t> turn_{0};
    // The model-visible conversation, kept as records arrive (see session::conversation).
    struct Conversation {
        std::mutex mutex;
        std::unique_ptr<kernel::message::ConversationKeeper> keeper;
        std::uint64_t generation = 0;
    };
    mutable Conversation conversation_;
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

// A copy of every record. The streamed pieces (`assistant_chunk`) of a reply leave the log once
// the reply is committed: they are live only, and the reply holds their text.
std::vector<LogRecord> log_events(const Session& session);
// Calls `visit` on every record in order without copying the log; the log's read lock is held
// throughout, so `visit` must not commit to this session.
void for_each_event(const Session& session, const std::function<void(const LogRecord&)>& visit);
std::vector<LogRecord> events_since(const Session& session, std::uint64_t cursor);
// Records with cursor < seq <= through; a bounded tail copy.
std::vector<LogRecord> events_between(const Session& session, std::uint64_t cursor, std::uint64_t through);
std::vector<LogRecord> events_through(const Session& session, std::uint64_t cursor);
std::vector<LogRecord> events_before(const Session& session, std::uint64_t cursor);
std::size_t log_len(const Session& session);
// Moves on with every record appended (streamed pieces included) and with every restore, so two
// equal values mean the same records even where the length came back to an earlier value.
struct LogVersion {
    std::uint64_t generation = 0;
    std::uint64_t appended = 0;
    bool operator==(const LogVersion&) const = default;
};
LogVersion log_version(const Session& session);
std::uint64_t last_seq(const Session& session);
std::uint64_t next_request_id(const Session& session);
std::uint32_t last_prompt_tokens(const Session& session);
std::optional<std::string> current_title(const Session& session);
// The text of the first user message in log order, read in place.
std::optional<std::string> first_user_text(const Session& session);

// The model-visible conversation of the log (message assembly over every record), kept as
// records arrive: a call folds only the records committed since the previous one, and starts
// over only after a record that reshapes history (compaction, rewind, rewrite) or a restore.
std::shared_ptr<const std::vector<kernel::Message>> conversation(const Session& session);
// Whether the log pins task specifications (as of the last `conversation`).
bool has_pinned_specs(const Session& session);

// Parses the harness web front end's `after` query parameter (the text after "?", without it).
Result<std::uint64_t> parse_after_cursor(std::string_view query);

void restore(Session& session, std::vector<LogRecord> records);

void commit_compaction_facts(plexus::PlexusCore& core, plexus::RealmId realm, Session& session,
                             const CompactionFacts& facts);

}  // namespace session

}  // namespace quorvel::harness
