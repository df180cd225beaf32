// The conversation mutation and its rollback: the in-memory path, and the native path whose file
// work runs on the blocking pool under the session's metadata lock.
#include "coding/runtime/session_mutation.hpp"

#include <limits>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/crash_point.hpp"
#include "capabilities/session/commit.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/load.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/reconcile.hpp"
#include "capabilities/session/snapshot_limits.hpp"
#include "capabilities/session/store_error.hpp"
#include "coding/parts/session_binding.hpp"
#include "coding/runtime/session_mutation_split.hpp"
#include "harness/agent.hpp"
#include "harness/session.hpp"
#include "kernel/message_assembly.hpp"

namespace quorvel::coding::runtime {

namespace session_mutation_detail {

namespace fs = std::filesystem;
namespace session = capabilities::session;

// Replaces a session's conversation with a target one and can undo that later from a receipt.
// Without a session id just the memory snapshot, and the agent if there is one, change. With one,
// a blocking job locks and reads the session's files, checks them against the expected
// conversation, splits statistics and presentation into kept and removed parts, then appends
// events and commits the changed files. The receipt carries what was removed and the old log
// length, which the rollback needs. When an agent is present its own log receives the events,
// after the files are committed.
constexpr std::string_view kOperation = "commit native runtime mutation";
constexpr std::string_view kTooManyMessages = "snapshot message count exceeds native metadata";
constexpr std::string_view kLostBinding = "native undo rollback lost its session binding";
constexpr std::string_view kNoLease = "the session's lease is not held";

// An error is uncertain when the store itself says that its commit may or may not have taken
// effect; other failures are reported as definite.
SessionMutationError from_error(const Error& error) {
    const session::SessionStoreError* stored = session::store_error(error);
    const bool uncertain = stored && stored->as<session::store_err::UncertainCommit>();
    return SessionMutationError{error.to_string(), uncertain, false};
}

// Raised when the stored conversation is not the one the caller worked from. Both uses come before
// the first write, so the error is marked as a conflict and not as uncertain.
SessionMutationError conflict(std::string message) {
    return SessionMutationError{session::corrupt("session mutation conflict", std::move(message)).to_string(), false,
                                true};
}

// The session's files as read under the metadata lock, with untouched copies for change tests.
struct LockedSession {
    fs::path dir;
    const session::SessionLease* lease = nullptr;
    bool event_layout = false;  // the binding's session keeps an event log
    bool file_native = false;   // the lease's session keeps an event log
    std::string target_bytes;
    // Holding the lock as a member keeps it for as long as this struct lives, which spans reading,
    // planning, appending, committing and any cut back.
    session::MetaLock lock;
    kernel::SessionSnapshot canonical;
    std::optional<std::string> snapshot_bytes;
    session::StoredMeta meta;
    session::SessionMeta meta_before;
    session::PresentationFile presentation;
    session::PresentationFile presentation_before;
    std::optional<std::string> presentation_bytes;
    std::optional<std::vector<kernel::session::EventRecord>> log;  // the lease's event log as read
    std::uint64_t log_len = 0;
};

// Every check that comes before a write; nothing is written here.
Result<LockedSession> lock_and_read(const parts::SessionBinding& binding, const kernel::SessionSnapshot& target) {
    // The session id is dereferenced below without a test: callers must have taken the in-memory
    // path already when there is none.
    if (!binding.session_store || !binding.event_session) return Error(std::string(kNoLease));
    const fs::path dir = binding.session_store->dir;
    const session::SessionLease& lease = *binding.event_session;
    const bool event_layout = session::has_index(dir, *binding.session_id);
    QV_TRY(session::check_lease(dir, lease));
    QV_TRY(session::validate_snapshot(target));
    // Validating and encoding the target before taking the lock means that a target which cannot
    // be stored fails without holding up other users of the session.
    std::string bytes = QV_TRY(session::encode_snapshot(target, "snapshot"));
    const bool file_native = session::has_index(dir, lease.id);
    session::MetaLock lock = QV_TRY(session::lock_session_meta(dir, lease.id));
    // The values are positional and must follow the field order of the struct; the empty ones are
    // filled in below.
    LockedSession locked{dir, &lease, event_layout, file_native, std::move(bytes), std::move(lock), {}, {}, {}, {}, {}, {}, {}, {}, 0};
    if (file_native) {
        // The log is read once: its records give the conversation here and the event plan later.
        const fs::path events = QV_TRY(session::native_events_path(dir, lease.id));
        // Called for its failure alone; the length it returns is dropped.
        QV_TRY(session::regular_file_len(events));
        locked.log_len = QV_TRY(session::appendable_log_length(events));
        locked.log = QV_TRY(session::load_event_state(dir, lease.id));
        locked.canonical = session::history_from_records(*locked.log);
    } else {
        session::StoredSnapshot stored = QV_TRY(session::read_snapshot_file(dir, lease.id));
        locked.canonical = std::move(stored.snapshot);
        locked.snapshot_bytes = std::move(stored.bytes);
    }
    locked.meta = QV_TRY(session::read_meta_for_update(dir, lease.id));
    if (locked.meta.meta.owner != session::StorageOwner::Native)
        return session::ownership_conflict(lease.id, locked.meta.meta.owner, std::string(kOperation));
    // With an event log the presentation file may be absent. The defaults then stand for it and
    // its old bytes stay empty, which the commit entry passes on.
    if (file_native) {
        std::optional<session::StoredPresentation> stored = QV_TRY(session::load_presentation_opt(dir, lease.id));
        if (stored) {
            locked.presentation = std::move(stored->presentation);
            locked.presentation_bytes = std::move(stored->bytes);
        }
    } else {
        session::StoredPresentation stored = QV_TRY(session::read_presentation_file(dir, lease.id));
        locked.presentation = std::move(stored.presentation);
        locked.presentation_bytes = std::move(stored.bytes);
    }
    // The copies must be taken before the caller edits the metadata and presentation, since the
    // commit decides what to write by comparing against them.
    locked.meta_before = locked.meta.meta;
    locked.presentation_before = locked.presentation;
    return locked;
}

// Writes the changed files as one commit; the metadata lock goes with `locked`.
Result<void> commit_locked(LockedSession& locked, const kernel::SessionSnapshot& target) {
    session::SessionMeta& meta = locked.meta.meta;
    const std::string& id = locked.lease->id;
    // The version is raised when it is too low but not lowered when it is already higher.
    if (locked.file_native) meta.format_version = std::max(meta.format_version, session::kNativeFormatVersion);
    QV_TRY(session::check_id_unchanged(id, meta));
    if (meta.owner != session::StorageOwner::Native)
        return session::ownership_conflict(id, meta.owner, std::string(kOperation));
    QV_TRY(session::validate_meta(meta));
    QV_TRY(session::validate_presentation(locked.presentation));
    // Both files are encoded before the list of writes is built, so an encoding failure leaves the
    // stored files as they were.
    std::string presentation_bytes = QV_TRY(session::encode_presentation(locked.presentation, "presentation"));
    std::string meta_bytes = QV_TRY(session::encode_meta(meta, "session meta"));

    std::vector<session::CommitEntry> entries;
    // A session with an event log gets no snapshot entry, because its conversation changes through
    // the log. Each entry pairs the new bytes with those read under the lock.
    if (!locked.file_native && !session::snapshots_equal(locked.canonical, target)) {
        entries.push_back(session::CommitEntry{QV_TRY(session::snapshot_path(locked.dir, id)),
                                               std::move(locked.target_bytes), locked.snapshot_bytes,
                                               session::CommitKind::Snapshot});
    }
    if (!session::presentations_equal(locked.presentation, locked.presentation_before)) {
        entries.push_back(session::CommitEntry{QV_TRY(session::ui_path(locked.dir, id)), std::move(presentation_bytes),
                                               locked.presentation_bytes, session::CommitKind::Presentation});
    }
    if (session::metas_differ(meta, locked.meta_before)) {
        entries.push_back(session::CommitEntry{QV_TRY(session::meta_path(locked.dir, id)), std::move(meta_bytes),
                                               locked.meta.bytes, session::CommitKind::Metadata});
    }
    if (entries.empty()) return ok();
    return session::commit_files(id, entries);
}

// The events that bring the log to `target`, from the log read under the lock when it is the
// lease's own.
Result<session::NativeEventsRead> plan_events(LockedSession& locked, const kernel::SessionSnapshot& target,
                                              std::uint64_t now_ms) {
    // The log is moved out, so this can be called once per locked session, and the conversation
    // must have been derived from the log beforehand. A second call would find the optional still
    // set but its records gone.
    if (locked.log) return session::plan_native_events(std::move(*locked.log), locked.log_len, target.messages, now_ms);
    return session::read_native_events(locked.dir, locked.lease->id, target.messages, now_ms);
}

// The events are filled in when an agent is to commit them; otherwise they have already been
// appended to the log here and the list stays empty.
struct NativeCommit {
    SessionMutationReceipt receipt;
    std::vector<kernel::session::SessionEvent> for_agent;
};

// Events appended before a failing file commit are cut off again under the same lock; when that
// fails too, what is stored can no longer be vouched for.
SessionMutationError cut_back(const LockedSession& locked, std::uint64_t length, const Error& failure) {
    // The length is that of the log before the append. The original failure stays at the front of
    // the message, and a failed cut makes the error uncertain even if the first failure was
    // definite.
    SessionMutationError error = from_error(failure);
    if (auto cut = session::cut_event_log(locked.dir, *locked.lease, length); !cut) {
        error.message += "; appended session events could not be taken back: " + cut.error().to_string();
        error.uncertain = true;
    }
    return error;
}

Result<NativeCommit, SessionMutationError> commit_native(const parts::SessionBinding& binding,
                                                         const kernel::SessionSnapshot* expected,
                                                         const kernel::SessionSnapshot& target, bool with_agent,
                                                         std::uint64_t now_ms) {
    // Metadata stores the message count in 32 bits, so a larger target is refused before the
    // session is locked or read.
    if (target.messages.size() > std::numeric_limits<std::uint32_t>::max())
        return SessionMutationError{std::string(kTooManyMessages)};
    auto opened = lock_and_read(binding, target);
    if (!opened) return from_error(opened.error());
    LockedSession& locked = *opened;
    session::SessionMeta& meta = locked.meta.meta;
    // A null expectation skips this comparison and the target replaces whatever is stored.
    if (expected && !session::messages_equivalent(locked.canonical.messages, expected->messages))
        return conflict("canonical snapshot changed before undo commit");

    NativeCommit done;
    // The old statistics and counts are saved before the split below changes the metadata, since
    // they cannot be recomputed from what is kept.
    done.receipt.turn_stats_before = meta.turn_stats;
    done.receipt.message_count_before = meta.message_count;
    done.receipt.turn_count_before = meta.turn_count;
    std::optional<session::NativeEventsRead> plan;
    std::optional<std::set<std::uint64_t>> live;
    if (locked.event_layout) {
        auto read = plan_events(locked, target, now_ms);
        if (!read) return from_error(read.error());
        // The live turns are collected from the full list of planned records before the plan is
        // moved away. Without an event log they stay unset, and the split is left with the
        // target's message count to go by.
        live = kernel::message::live_turn_ids(read->all);
        plan = std::move(*read);
    }
    // Statistics are split first because the kept turn ids are then read from the metadata that
    // remains; in the reverse order the presentation would keep entries of removed turns.
    mutation::split_turn_stats(meta, live, target.messages.size(), done.receipt);
    mutation::split_presentation(locked.presentation, mutation::kept_turn_ids(meta), done.receipt);
    if (meta.turn_stats.size() > std::numeric_limits<std::uint32_t>::max())
        return from_error(session::corrupt("session mutation", "turn count exceeds native metadata"));
    // The counts are derived after the split: if 5 turns had statistics and 2 were removed, 3 is
    // stored, while the receipt still holds the earlier count.
    meta.turn_count = static_cast<std::uint32_t>(meta.turn_stats.size());
    meta.message_count = static_cast<std::uint32_t>(target.messages.size());
    meta.updated_at = static_cast<std::int64_t>(now_ms);

    bool appended = false;
    if (plan) {
        // The length is recorded even when the agent will do the appending, so that a rollback can
        // cut those events off as well.
        done.receipt.appended_log_length = plan->log_len;
        if (with_agent) {
            for (auto& record : plan->appended) done.for_agent.push_back(std::move(record.event));
        } else if (!plan->appended.empty()) {
            // The log is written before the files. A failed append is cut back too, as part of it
            // may have reached the log.
            auto written = session::append_events(locked.dir, *locked.lease, plan->appended);
            if (!written) return cut_back(locked, plan->log_len, written.error());
            appended = true;
            crash_point::reach("session.events_appended");
        }
    }
    if (auto committed = commit_locked(locked, target); !committed) {
        // The cut applies just when this call appended something. With an agent, nothing has been
        // written to the log yet and the file error is returned as it is.
        if (appended) return cut_back(locked, plan->log_len, committed.error());
        return from_error(committed.error());
    }
    return done;
}

// The rollback's file work: the session's files back to `restore`, with the receipt's statistics,
// presentation entries and log length when there is one.
Result<void, SessionMutationError> roll_back_native(const parts::SessionBinding& binding,
                                                    const kernel::SessionSnapshot& restore,
                                                    const kernel::SessionSnapshot& committed,
                                                    const SessionMutationReceipt* receipt, std::uint64_t now_ms) {
    // The restored conversation is passed as the target, so it goes through the same validation,
    // lease and ownership checks as a new mutation.
    auto opened = lock_and_read(binding, restore);
    if (!opened) return from_error(opened.error());
    LockedSession& locked = *opened;
    session::SessionMeta& meta = locked.meta.meta;
    if (!receipt) {
        // Without a receipt the conversation is written forward to `restore`.
        if (locked.event_layout) {
            auto read = plan_events(locked, restore, now_ms);
            if (!read) return from_error(read.error());
            if (auto written = session::append_events(locked.dir, *locked.lease, read->appended); !written)
                return cut_back(locked, read->log_len, written.error());
            if (auto done = commit_locked(locked, restore); !done) {
                // A cut is needed only if the plan held events. If the log already matched, the
                // file error is returned alone.
                if (!read->appended.empty()) return cut_back(locked, read->log_len, done.error());
                return from_error(done.error());
            }
            return MutationRollback();
        }
        if (auto done = commit_locked(locked, restore); !done) return from_error(done.error());
        return MutationRollback();
    }
    // The store must still hold what the mutation committed. If something else has changed the
    // conversation since, restoring would discard that change, so the rollback stops before
    // writing.
    if (!session::messages_equivalent(locked.canonical.messages, committed.messages))
        return conflict("canonical snapshot changed before undo rollback");
    // Puts the removed statistics and presentation entries back in memory; the commit below then
    // writes them because they differ from the copies read under the lock.
    mutation::restore_split(meta, locked.presentation, *receipt);
    meta.updated_at = static_cast<std::int64_t>(now_ms);
    // The files first, the log after: a file commit that fails (a full disk) leaves both as the
    // commit wrote them, and a cut that fails after it leaves a log whose rewind the next open
    // reconciles the metadata with. Cut first, a failed file commit would leave the old
    // conversation under the new statistics, which nothing on disk shows.
    if (auto done = commit_locked(locked, restore); !done) return from_error(done.error());
    // If the log had length 900 before the mutation and 1200 after it, cutting to 900 removes just
    // what came later. No length is recorded for a session without an event log, and the file
    // commit alone restores it.
    if (receipt->appended_log_length) {
        if (auto cut = session::cut_event_log(locked.dir, *locked.lease, *receipt->appended_log_length); !cut)
            return from_error(cut.error());
    }
    return MutationRollback();
}

// Commits the events to the agent's own log, whose persistence reports a failed write through
// the binding's failure slot.
Result<void, SessionMutationError> follow_in_agent(const parts::SessionBinding& binding, harness::Agent& agent,
                                                   std::vector<kernel::session::SessionEvent> events) {
    const plexus::Context& context = agent.context();
    // The result of each commit is dropped because write failures are collected in the slot, which
    // is read once after the last event.
    for (auto& event : events) (void)harness::session::commit(context.core(), context.realm(), *agent.session(), std::move(event));
    if (binding.write_slots) {
        // The error is uncertain because some events may have been written before the one that
        // failed.
        if (std::optional<std::string> failed = binding.write_slots->failure.take())
            return SessionMutationError{std::move(*failed), true, false};
    }
    return MutationRollback();
}

// Compares the agent's own log with the target. This serves sessions without an id; stored ones
// take the events planned from the log on disk.
std::vector<kernel::session::SessionEvent> agent_plan(const harness::Agent& agent,
                                                      const std::vector<kernel::Message>& target) {
    return session::reconcile_events(harness::session::log_events(*agent.session()), target);
}

}  // namespace session_mutation_detail

async::Task<MutationCommit> commit_session_mutation(MutationBinding binding,
                                                    std::shared_ptr<const kernel::SessionSnapshot> expected,
                                                    kernel::SessionSnapshot target,
                                                    std::shared_ptr<harness::Agent> agent) {
    namespace d = session_mutation_detail;
    const parts::SessionBinding& session = binding.session;
    if (!session.session_id) {
        // The target is copied, not moved, because its messages are still needed to plan the
        // agent's events.
        binding.memory = std::make_shared<const kernel::SessionSnapshot>(target);
        if (agent) {
            auto followed = d::follow_in_agent(session, *agent, d::agent_plan(*agent, target.messages));
            if (!followed) co_return std::move(followed).error();
        }
        // An empty receipt tells the caller that no stored files were changed.
        co_return std::optional<SessionMutationReceipt>();
    }
    // The clock is read once before the blocking job starts, so the events and the metadata of one
    // mutation carry the same time.
    const std::uint64_t now_ms = now_unix_ms(binding.clock);
    // The job borrows this coroutine's parameters and locals, which stay in its frame while it is
    // suspended. They are taken by value for that reason.
    auto work = [&]() { return d::commit_native(session, expected.get(), target, agent != nullptr, now_ms); };
    auto committed = co_await async::spawn_blocking(work);
    if (!committed) co_return std::move(committed).error();
    if (agent) {
        // By now the files are committed and the metadata lock has been released with the job's
        // locals. A failure here therefore leaves new statistics on disk while the log may lack
        // events, and is reported as uncertain.
        auto followed = d::follow_in_agent(session, *agent, std::move(committed->for_agent));
        if (!followed) co_return std::move(followed).error();
    }
    co_return std::optional<SessionMutationReceipt>(std::move(committed->receipt));
}

async::Task<MutationRollback> roll_back_session_mutation(MutationBinding binding, kernel::SessionSnapshot restore,
                                                         kernel::SessionSnapshot committed,
                                                         std::optional<SessionMutationReceipt> receipt) {
    namespace d = session_mutation_detail;
    const parts::SessionBinding& session = binding.session;
    if (!session.session_id) {
        // In-memory commits give no receipt, so having one here means that the mutation was made
        // on a stored session whose id is no longer in the binding. Memory is left unchanged.
        if (receipt) co_return SessionMutationError{std::string(d::kLostBinding)};
        binding.memory = std::make_shared<const kernel::SessionSnapshot>(std::move(restore));
        co_return MutationRollback();
    }
    const std::uint64_t now_ms = now_unix_ms(binding.clock);
    auto work = [&]() {
        // A null receipt selects the path that writes the conversation forward; with one, the job
        // restores the saved parts and cuts the log.
        return d::roll_back_native(session, restore, committed, receipt ? &*receipt : nullptr, now_ms);
    };
    co_return co_await async::spawn_blocking(work);
}

}  // namespace quorvel::coding::runtime
