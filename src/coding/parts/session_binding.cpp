// The binding of a starting runtime to its session: which store operations run, in which order,
// and what is kept of their results.
#include "coding/parts/session_binding.hpp"

#include <utility>

#include "base/async/runtime.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "capabilities/session/context_block.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/interrupted_turn.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/reconcile.hpp"
#include "coding/parts/event_session.hpp"
#include "coding/parts/new_session_records.hpp"
#include "coding/parts/todo_resume_note.hpp"

namespace quorvel::coding::parts {
namespace session_binding_detail {

namespace session = capabilities::session;

using Binding = Result<SessionBinding>;

// Turns a session choice into a binding, with one path for each kind of choice. The new, resume
// and restore paths take the session's lease before they create or load its files, and the binding
// then carries both store and lease. Store calls run through spawn_blocking while the coroutine
// waits. The first error ends a path and is returned in place of a partly filled binding.
SessionBinding bound_to(std::string id, OpenedEventSession opened) {
    SessionBinding binding;
    binding.session_id = std::move(id);
    binding.session_store = std::move(opened.store);
    binding.event_session = std::move(opened.event_session);
    return binding;
}

// The id must match too: a runtime handed the lease of "a" that resumes "b" gets false, so "b"
// still goes through the repair check.
bool is_handed(const SessionBindingRequest& request, std::string_view id) {
    return request.handed && request.handed->event_session && request.handed->event_session->id == id;
}

// The request is taken by reference and used across suspensions. That holds because bind_session
// keeps it by value in its own frame and awaits this task.
async::Task<Binding> bind_new(SessionBindingRequest& request) {
    if (!request.session_context) {
        co_return Error(ErrorKind::invalid_input, "a new session needs the session context to describe it");
    }
    const std::string id = new_uuid_v4();
    auto take_lease = [&]() -> Result<OpenedEventSession> {
        session::pin_project_id(request.working_dir, request.product_dirs.project_dir_name);
        return open_event_session(request.working_dir, request.product_dirs, id, request.handed);
    };
    // The lease comes before the records are built, so a failure here returns with no session file
    // created.
    Result<OpenedEventSession> opened = co_await async::spawn_blocking(take_lease);
    if (!opened) co_return std::move(opened).error();

    const Clock& clock = *request.clock;
    const std::uint64_t now = now_unix_ms(clock);
    const std::string working_dir = utf8::decode_lossy(request.working_dir.native());
    PendingSession pending{new_session_record(id, working_dir, now), new_session_stamp(id, clock)};
    pending.meta.owner = session::StorageOwner::Native;
    // The stamp took its own reading of the clock. Writing `now` over it gives header and metadata
    // the same creation time, even if the clock moved between the two readings.
    pending.header.created_at = now;
    pending.header.cwd = working_dir;
    auto rendering = session::context::render_session_context(*request.session_context, std::nullopt);
    // Rendered before the deferral check, so a pending session already carries its context when
    // its files are written later.
    pending.header.context = co_await std::move(rendering);

    SessionBinding binding = bound_to(id, std::move(opened).value());
    // A deferred session holds its lease but has no files from this path yet; the header and
    // metadata travel in the binding for a later write.
    if (request.defer_session_files) {
        binding.pending_session = std::move(pending);
        co_return binding;
    }
    auto create = [&]() {
        return session::create_event_session(binding.session_store->dir, *binding.event_session, pending.header,
                                             pending.meta);
    };
    Result<void> created = co_await async::spawn_blocking(create);
    if (!created) co_return std::move(created).error();
    co_return binding;
}

// Repairs a turn a dead runtime left unfinished, then loads the conversation with its history.
Binding resume_blocking(const SessionBindingRequest& request, const std::string& id) {
    SessionBinding binding = bound_to(id, QV_TRY(open_event_session(request.working_dir, request.product_dirs, id,
                                                                    request.handed)));
    const std::filesystem::path& dir = binding.session_store->dir;
    const session::SessionLease& lease = *binding.event_session;
    std::optional<std::string> repair_notice;
    // A handed lease of this id means its runtime was alive: there is nothing to repair.
    if (!is_handed(request, id) && session::has_index(dir, id)) {
        // A session this runtime may not open is refused before anything is appended to it.
        QV_TRY(session::refuse_delegated(dir, id));
        repair_notice = QV_TRY(session::recover_interrupted_turn(dir, lease, *request.clock));
    }
    // Loading follows the repair, so the conversation read here includes what the repair appended.
    session::OpenedSession loaded =
        QV_TRY(session::open_under_lease_with_history(dir, lease, binding.notices, *request.clock));
    QV_TRY(check_snapshot_version(loaded.session.snapshot));
    if (repair_notice) {
        // Where the todo list stood, so the person and the model do not redo finished steps.
        if (auto note = todo_resume_note(loaded.session.snapshot.messages, dir, id))
            *repair_notice += "\n" + *note;
        binding.notices.push_back(std::move(*repair_notice));
    }
    // Moved last, since the note above still reads the messages in `loaded`.
    binding.loaded_session = std::move(loaded);
    return binding;
}

Binding restore_blocking(const SessionBindingRequest& request, const SessionChoice::Restore& restore) {
    // The caller's snapshot is checked before the lease is taken, so an unsupported one fails
    // without opening the session. The stored snapshot gets the same check once it is loaded.
    QV_TRY(check_snapshot_version(restore.snapshot));
    SessionBinding binding = bound_to(restore.id, QV_TRY(open_event_session(request.working_dir,
                                                                            request.product_dirs, restore.id,
                                                                            request.handed)));
    const std::filesystem::path& dir = binding.session_store->dir;
    // Only success matters here; the conversation to compare is read by the next call.
    QV_TRY(session::open_under_lease(dir, *binding.event_session, *request.clock));
    session::LoadedSession loaded = QV_TRY(session::open_session(dir, restore.id));
    QV_TRY(check_snapshot_version(loaded.snapshot));
    // The caller's messages serve only as a check against the stored ones. On a match the stored
    // session is bound, not the snapshot passed in.
    if (!session::messages_equivalent(loaded.snapshot.messages, restore.snapshot.messages)) {
        return Error(ErrorKind::invalid_input,
                     "external snapshot for session " + restore.id + " does not match the canonical native snapshot");
    }
    binding.loaded_session = session::OpenedSession{std::move(loaded), std::nullopt};
    return binding;
}

}  // namespace session_binding_detail

async::Task<Result<SessionBinding>> bind_session(SessionBindingRequest request) {
    using namespace session_binding_detail;
    // An ephemeral choice returns an empty binding without an id, store or lease; code that uses
    // the binding must test for these.
    if (std::holds_alternative<SessionChoice::Ephemeral>(request.choice.value)) co_return SessionBinding{};
    if (std::holds_alternative<SessionChoice::New>(request.choice.value)) co_return co_await bind_new(request);
    if (const auto* resume = std::get_if<SessionChoice::Resume>(&request.choice.value)) {
        // The lambda captures by reference, and `resume` points into the request. Both stay valid
        // because this frame owns the request and waits for the blocking call to end.
        auto run = [&]() { return resume_blocking(request, resume->id); };
        co_return co_await async::spawn_blocking(run);
    }
    // Restore is the one choice left after the tests above; std::get would throw on any other
    // alternative.
    const auto& restore = std::get<SessionChoice::Restore>(request.choice.value);
    auto run = [&]() { return restore_blocking(request, restore); };
    co_return co_await async::spawn_blocking(run);
}

}  // namespace quorvel::coding::parts
