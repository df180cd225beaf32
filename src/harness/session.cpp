// The session log: commit, publication, projections catch-up and the queries.
#include "harness/session.hpp"
#include "harness/session_log_view.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include "base/log.hpp"
#include "harness/diagnostics.hpp"
#include "kernel/message_assembly.hpp"
#include "harness/events.hpp"
#include "harness/projections.hpp"
#include "harness/seams.hpp"
#include "plexus/core.hpp"

namespace quorvel::harness {

namespace ev = kernel::session::ev;

// Holds a session's records in memory and answers queries over them. A commit numbers and appends
// its event under the log's write lock, then releases the lock before it publishes the event and
// updates projections. Summaries kept beside the records spare some queries a walk. Streamed
// pieces leave once their reply arrives, so positions shift and seqs have gaps; cursors are
// therefore seqs, found by binary search. The model-visible conversation is folded under its own
// mutex, which is taken before the log's lock.
struct SessionAccess {
    static auto& log(Session& s) { return s.log_; }
    static const auto& log(const Session& s) { return s.log_; }
    static auto& next_seq(Session& s) { return s.next_seq_; }
    static auto& turn(Session& s) { return s.turn_; }
    static Session::Conversation& conversation(const Session& s) { return s.conversation_; }
};

namespace {
// Updates the summaries kept beside the records for a record appended as the log's `index`-th
// (counting every record ever appended, so that removed pieces do not shift the count).
template <typename State>
void note_record(const Session& session, State& log, const SessionEvent& event, std::uint64_t seq,
                 std::uint64_t index) {
    if (const auto* message = std::get_if<ev::AssistantMessage>(&event)) {
        // Keeping the maximum rather than the latest id means next_request_id stays above every id
        // in the log, even if replies arrive out of order.
        if (message->meta) log.max_request_id = std::max(log.max_request_id.value_or(0), message->meta->request_id);
    } else if (std::holds_alternative<ev::Titled>(event) && index >= session.metadata().inherited) {
        // Titles among the inherited records are passed over: with 3 inherited, indexes 0 to 2 do
        // not count, and current_title has no answer until the session gets a title of its own.
        log.title_seq = seq;
    }
}

// A committed reply (or the partial reply of a cancelled one) holds the text of its streamed
// pieces: they leave the log, so the log grows with the conversation rather than the stream.
// The end of a turn takes the pieces of a reply that was never committed (a failed request).
template <typename State>
void drop_streamed_pieces(State& log, const SessionEvent& event) {
    std::uint64_t turn = 0;
    std::optional<std::uint32_t> round;  // none: every round of the turn
    if (const auto* message = std::get_if<ev::AssistantMessage>(&event)) {
        turn = message->turn;
        round = message->round;
    } else if (const auto* partial = std::get_if<ev::PartialReply>(&event)) {
        turn = partial->turn;
        round = partial->round;
    } else if (const auto* end = std::get_if<ev::TurnEnd>(&event)) {
        turn = end->turn;
    } else {
        return;
    }
    auto& records = log.records;
    // The stored start can lie one past the end until the reply is appended, so it is clamped to
    // keep the iterator valid.
    const auto from = records.begin() + static_cast<std::ptrdiff_t>(std::min(log.open_reply_from, records.size()));
    records.erase(std::remove_if(from, records.end(),
                                 [&](const LogRecord& r) {
                                     const auto* chunk = std::get_if<ev::AssistantChunk>(&r.event);
                                     // A reply for round 2 takes only that round's pieces, while
                                     // the end of the turn takes those of all its rounds.
                                     return chunk && chunk->turn == turn && (!round || chunk->round == *round);
                                 }),
                  records.end());
    // If 5 records remain, the reply lands at index 5 and the next search starts at 6. This holds
    // only because the caller appends right after this call.
    log.open_reply_from = records.size() + 1;  // past the reply about to be appended
}
}  // namespace

namespace {

// Holds a reference, so the Clock must outlive the adapter and every session that shares it.
class ClockAdapter final : public SessionClock {
public:
    explicit ClockAdapter(const Clock& clock) : clock_(clock) {}
    std::uint64_t now_ms() const override { return unix_ms(clock_); }

private:
    const Clock& clock_;
};

// First index whose seq is above `cursor`; seqs rise strictly along the log.
std::size_t first_after(const std::vector<LogRecord>& log, std::uint64_t cursor) {
    // With seqs 1, 2, 5, cursors 2 and 3 both give index 2, and cursor 5 gives 3, the end of the
    // log.
    auto it = std::upper_bound(log.begin(), log.end(), cursor,
                               [](std::uint64_t c, const LogRecord& r) { return c < r.seq; });
    return static_cast<std::size_t>(it - log.begin());
}

std::string_view commit_phase(const SessionEvent& event) {
    if (std::holds_alternative<ev::UserMessage>(event)) return "user_message_commit";
    if (std::holds_alternative<ev::RequestHeader>(event)) return "request_header_commit";
    return "session_commit";
}

}  // namespace

std::uint64_t unix_ms(const Clock& clock) { return now_unix_ms(clock); }

std::shared_ptr<SessionClock> session_clock(const Clock& clock) { return std::make_shared<ClockAdapter>(clock); }
std::shared_ptr<SessionClock> system_session_clock() { return session_clock(quorvel::system_clock()); }

Session::Session(SessionMetadata metadata, std::shared_ptr<SessionClock> clock)
    : metadata_(std::move(metadata)), clock_(std::move(clock)) {}
Session::~Session() = default;

// Raises the turn and never lowers it: at turn 5, a call with 3 changes nothing. A failed exchange
// reloads `seen`, so the loop also stops when another thread has already stored an equal or higher
// turn.
void Session::advance_turn(std::uint64_t turn) {
    std::uint64_t seen = turn_.load(std::memory_order_acquire);
    while (seen < turn && !turn_.compare_exchange_weak(seen, turn, std::memory_order_acq_rel)) {
    }
}

namespace session {

std::uint64_t commit(plexus::PlexusCore& core, plexus::RealmId realm, Session& session, SessionEvent event) {
    const std::uint64_t ts = session.clock().now_ms();
    // The event is moved into the log below, so publication needs its own copy.
    const SessionEvent published = event;
    std::uint64_t seq = 0;
    {
        auto log = SessionAccess::log(session).write();
        // Taking the number under the write lock makes log order match seq order, which the binary
        // searches rely on.
        seq = SessionAccess::next_seq(session).fetch_add(1, std::memory_order_acq_rel);
        note_record(session, *log, event, seq, log->appended++);
        // Must come before the append, since it computes where the reply will land.
        drop_streamed_pieces(*log, event);
        log->records.push_back(LogRecord{std::move(event), seq, ts});
    }
    // A commit cannot fail: what a handler or projector throws stays with it.
    try {
        // The write lock is released by now, so a handler may read this log or commit to it.
        plexus::event::emit(core.bus, realm, EventCommitted{session.id(), published, seq, ts});
        // An exception from emit skips this step, but catch_up works from the session's cursor, so
        // a later commit's call can still fold the record.
        if (auto projections = service::lookup_projections(core, realm)) projections::catch_up(*projections, session);
    } catch (const std::exception& e) {
        QV_ERROR("quorvel_harness::session", "a commit handler failed", {"session_id", session.id()}, {"seq", seq},
                 {"error", e.what()});
    } catch (...) {
        QV_ERROR("quorvel_harness::session", "a commit handler failed", {"session_id", session.id()}, {"seq", seq},
                 {"error", "unknown exception"});
    }
    return seq;
}

std::uint64_t commit_timed(plexus::PlexusCore& core, plexus::RealmId realm, Session& session, SessionEvent event) {
    // The phase name is picked before the event is moved into commit.
    auto timer = diagnostics::emit_prep_timing(commit_phase(event));
    std::uint64_t seq = commit(core, realm, session, std::move(event));
    prep_timer::returned(timer);
    return seq;
}

std::vector<LogRecord> log_events(const Session& session) {
    auto log = SessionAccess::log(session).read();
    return log->records;
}

void read_log(const Session& session, const std::function<void(const std::vector<LogRecord>&)>& read) {
    auto log = SessionAccess::log(session).read();
    // `read` runs under the read lock: it must not commit to this session, nor keep the reference
    // after it returns.
    read(log->records);
}

void for_each_event(const Session& session, const std::function<void(const LogRecord&)>& visit) {
    read_log(session, [&](const std::vector<LogRecord>& records) {
        for (const LogRecord& record : records) visit(record);
    });
}

std::vector<LogRecord> events_since(const Session& session, std::uint64_t cursor) {
    auto log = SessionAccess::log(session).read();
    const auto& records = log->records;
    // Cursor 0 copies the whole log, since seqs start at 1.
    return std::vector<LogRecord>(records.begin() + static_cast<std::ptrdiff_t>(first_after(records, cursor)), records.end());
}

std::vector<LogRecord> events_between(const Session& session, std::uint64_t cursor, std::uint64_t through) {
    auto log = SessionAccess::log(session).read();
    // Without this check a `through` below the cursor would put the end of the range before its
    // beginning. With seqs 1 to 6, cursor 2 and through 4 give records 3 and 4.
    if (through <= cursor) return {};
    const auto& records = log->records;
    auto begin = records.begin() + static_cast<std::ptrdiff_t>(first_after(records, cursor));
    auto end = records.begin() + static_cast<std::ptrdiff_t>(first_after(records, through));
    return std::vector<LogRecord>(begin, end);
}

std::vector<LogRecord> events_through(const Session& session, std::uint64_t cursor) {
    auto log = SessionAccess::log(session).read();
    const auto& records = log->records;
    return std::vector<LogRecord>(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(first_after(records, cursor)));
}

std::vector<LogRecord> events_before(const Session& session, std::uint64_t cursor) {
    // Subtracting one from 0 would wrap to the largest value and return every record instead of
    // none.
    if (cursor == 0) return {};
    return events_through(session, cursor - 1);
}

std::size_t log_len(const Session& session) { return SessionAccess::log(session).read()->records.size(); }

LogVersion log_version(const Session& session) {
    auto log = SessionAccess::log(session).read();
    // Both numbers are read under one lock, so a restore cannot slip between them.
    return LogVersion{log->generation, log->appended};
}

std::uint64_t last_seq(const Session& session) {
    auto log = SessionAccess::log(session).read();
    // Pieces are removed in the same locked step that appends their reply, so only a restore can
    // lower this value.
    return log->records.empty() ? 0 : log->records.back().seq;
}

std::uint64_t next_request_id(const Session& session) {
    std::optional<std::uint64_t> largest = SessionAccess::log(session).read()->max_request_id;
    if (!largest) return 1;
    // With no id yet the answer is 1, and 41 gives 42; the largest possible value is repeated
    // rather than wrapped to 0.
    return *largest == std::numeric_limits<std::uint64_t>::max() ? *largest : *largest + 1;
}

std::uint32_t last_prompt_tokens(const Session& session) {
    auto log = SessionAccess::log(session).read();
    for (auto it = log->records.rbegin(); it != log->records.rend(); ++it) {
        if (const auto* message = std::get_if<ev::AssistantMessage>(&it->event)) {
            // A reply without a token count is passed over in favour of an older record, whereas a
            // usage record answers even when its count is 0.
            if (message->meta && message->meta->used_tokens != 0) return message->meta->used_tokens;
        } else if (const auto* usage = std::get_if<ev::Usage>(&it->event)) {
            return usage->usage.prompt;
        }
    }
    return 0;
}

std::optional<std::string> current_title(const Session& session) {
    auto log = SessionAccess::log(session).read();
    if (!log->title_seq) return std::nullopt;
    // The search is strictly above its cursor, so a title at seq 7 is found by asking for the
    // first record after 6. Titles are never removed as pieces are, so the record is still there.
    const std::size_t at = first_after(log->records, *log->title_seq - 1);
    return std::get<ev::Titled>(log->records[at].event).title;
}

std::optional<std::string> first_user_text(const Session& session) {
    auto log = SessionAccess::log(session).read();
    for (const LogRecord& r : log->records)
        if (const auto* message = std::get_if<ev::UserMessage>(&r.event)) return message->text;
    return std::nullopt;
}

std::shared_ptr<const std::vector<kernel::Message>> conversation(const Session& session) {
    auto& kept = SessionAccess::conversation(session);
    std::lock_guard lock(kept.mutex);
    if (!kept.keeper) kept.keeper = std::make_unique<kernel::message::ConversationKeeper>();
    std::vector<LogRecord> fresh;
    bool whole = false;
    {
        auto log = SessionAccess::log(session).read();
        // A restore changes the generation, which makes the kept messages stale; a keeper that has
        // folded nothing also starts from the full log.
        whole = kept.generation != log->generation || kept.keeper->through() == 0;
        const auto& records = log->records;
        // Records are copied under the read lock and folded after it is released, so assembly does
        // not hold up commits.
        fresh.assign(records.begin() + static_cast<std::ptrdiff_t>(whole ? 0 : first_after(records, kept.keeper->through())),
                     records.end());
        kept.generation = log->generation;
    }
    // The keeper refuses records it cannot fold onto what it has; the log is then copied again in
    // full, including anything committed meanwhile.
    if (!whole && !kept.keeper->append(fresh)) {
        fresh = log_events(session);
        whole = true;
    }
    if (whole) kept.keeper->rebuild(fresh);
    return kept.keeper->messages();
}

bool has_pinned_specs(const Session& session) {
    auto& kept = SessionAccess::conversation(session);
    std::lock_guard lock(kept.mutex);
    // False until the first `conversation` call has created the keeper.
    return kept.keeper && kept.keeper->has_pins();
}

// Reads "x=1&after=42" as 42 and gives 0 when the parameter is absent. Other parameters are
// ignored, and values are not percent-decoded.
Result<std::uint64_t> parse_after_cursor(std::string_view query) {
    std::optional<std::uint64_t> found;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) != "after") continue;
        // A repeat is an error even when both values agree.
        if (found) return Error(ErrorKind::invalid_data, "the `after` parameter is given twice");
        std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        std::uint64_t number = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        // from_chars stops at the first non-digit, so the end check rejects "42x"; a sign, an
        // empty value or a number beyond 64 bits fails too.
        if (value.empty() || ec != std::errc() || end != value.data() + value.size())
            return Error(ErrorKind::invalid_data, "`after` must be a decimal unsigned number");
        found = number;
    }
    return found.value_or(0);
}

// Replaces the whole log. The records must already be in rising seq order, as they are stored
// without sorting.
void restore(Session& session, std::vector<LogRecord> records) {
    std::uint64_t next = 1;
    std::uint64_t turn = 0;
    for (const LogRecord& record : records) {
        // The next seq goes above the highest one restored: seqs 1, 2, 9 lead to 10, and an empty
        // list to 1.
        next = std::max(next, record.seq + 1);
        turn = std::max(turn, kernel::session::event_turn(record.event));
    }
    auto log = SessionAccess::log(session).write();
    log->records.clear();
    log->max_request_id.reset();
    log->title_seq.reset();
    // Rebuilds the summaries just cleared, with each record's position as its index; this must
    // happen before the records are moved away.
    for (std::size_t i = 0; i < records.size(); ++i) note_record(session, *log, records[i].event, records[i].seq, i);
    log->appended = records.size();
    // Starting from 0 lets the next reply or turn end also clear streamed pieces that came in with
    // the restored records.
    log->open_reply_from = 0;
    ++log->generation;
    log->records = std::move(records);
    // Stored while the write lock is still held, so no commit can take a number from the old
    // sequence.
    SessionAccess::next_seq(session).store(next, std::memory_order_release);
    SessionAccess::turn(session).store(turn, std::memory_order_release);
}

void commit_compaction_facts(plexus::PlexusCore& core, plexus::RealmId realm, Session& session,
                             const CompactionFacts& facts) {
    // Read once, so the facts committed below share one turn even if the session moves on
    // meanwhile.
    const std::uint64_t turn = session.turn();
    std::optional<std::uint64_t> log_through;
    if (!facts.rewrites.empty())
        log_through = commit(core, realm, session, ev::MessagesRewritten{turn, facts.rewrites});
    // A `through` of 0 means nothing was folded, so no compaction record is written. Otherwise its
    // seq replaces that of the rewrites as the one logged.
    if (facts.through != 0)
        log_through = commit(core, realm, session, ev::Compacted{turn, facts.through, facts.summary, facts.from});
    if (facts.degradation_note)
        commit(core, realm, session,
               ev::Notice{turn, kernel::session::NoticeKind::CompactionDegraded, *facts.degradation_note, std::nullopt});
    // A degradation note alone leaves this unset, so nothing is logged for it.
    if (log_through)
        QV_INFO("quorvel_harness::session", "context compaction facts committed", {"session_id", session.id()},
                {"turn", turn}, {"log_through", *log_through}, {"rewrites", facts.rewrites.size()},
                {"summary_text_bytes", facts.summary.size()}, {"folded_through", facts.through});
}

}  // namespace session

}  // namespace quorvel::harness
