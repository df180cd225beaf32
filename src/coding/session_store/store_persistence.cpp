// Reading and appending the runtime's sessions in the session store, and the member lease table.
#include "coding/session_store/store_persistence.hpp"

#include <algorithm>
#include <utility>

#include "base/debug_quote.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/ids.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/paths.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::session_store {

namespace cs = capabilities::session;

namespace store_persistence_detail {

// Reads sessions back from the store directory and appends events under the leases held for them.
// Reads turn the session id into a storage id and look for an index first, so an absent session
// gives an empty answer and not an error. append sends events either to the runtime's own log or
// to a member's; the two sides have separate mutexes and separate failure flags, so a failed
// member write does not stop the runtime's log. A member has to be entered with record_member
// before its events are accepted.
Error earlier_write_failed(std::string_view name) {
    return Error(ErrorKind::other, "session " + std::string(name) + ": an earlier write failed; nothing more is kept");
}

Error write_failed(std::string_view name, const Error& cause) {
    return Error(cause.kind(), "session " + std::string(name) + ": writing its log failed: " + cause.to_string());
}

}  // namespace store_persistence_detail

StorePersistence::StorePersistence(SessionStoreRowConfig config) : config_(std::move(config)) {}

Result<void> StorePersistence::open_log(const SessionHeader&) { return ok(); }

Result<std::optional<SessionHeader>> StorePersistence::header(std::string_view session_id) const {
    const std::string id = cs::storage_id(session_id);
    // Success holding an empty optional means there is no such session; an error means the index
    // is there but the header could not be read.
    if (!cs::has_index(config_.store_dir, id)) return std::optional<SessionHeader>();
    auto read = cs::read_event_header(config_.store_dir, id);
    if (!read) return std::move(read).error();
    return std::optional<SessionHeader>(std::move(*read));
}

Result<std::vector<EventRecord>> StorePersistence::events(std::string_view session_id) const {
    const std::string id = cs::storage_id(session_id);
    if (!cs::has_index(config_.store_dir, id)) return std::vector<EventRecord>();
    return cs::load_event_state(config_.store_dir, id);
}

// Combines header() and events(), and an error from either ends the load. None is returned only
// when there is neither a header nor an event; one without the other still gives a log.
Result<std::optional<StoredLog>> StorePersistence::load(std::string_view session_id) const {
    StoredLog log;
    log.header = QV_TRY(header(session_id));
    log.events = QV_TRY(events(session_id));
    if (!log.header && log.events.empty()) return std::optional<StoredLog>();
    // Without a header nothing counts as inherited, so a title may come from any event.
    const std::uint64_t inherited = log.header ? log.header->inherited : 0;
    for (std::size_t i = 0; i < log.events.size(); ++i) {
        const auto& event = log.events[i].event;
        if (std::holds_alternative<kernel::session::ev::TurnStart>(event)) ++log.turns;
        // The skip comes after the turn count, so inherited turns are counted but inherited titles
        // are not. With inherited = 3, a TurnStart at index 1 adds to turns, a Titled at index 2
        // is passed over, and Titled events at 5 and 8 leave the title from 8.
        if (i < inherited) continue;
        if (const auto* titled = std::get_if<kernel::session::ev::Titled>(&event)) log.title = titled->title;
    }
    return std::optional<StoredLog>(std::move(log));
}

std::vector<std::string> StorePersistence::list() const {
    std::vector<cs::SessionMeta> metas = cs::scan_project_metas(config_.store_dir);
    // The comparison is reversed to put the latest updated_at first, and the stable sort keeps
    // sessions with equal times in scan order.
    std::stable_sort(metas.begin(), metas.end(),
                     [](const cs::SessionMeta& a, const cs::SessionMeta& b) { return a.updated_at > b.updated_at; });
    std::vector<std::string> ids;
    for (const cs::SessionMeta& meta : metas)
        if (meta.owner == cs::StorageOwner::Native) ids.push_back(meta.id);
    return ids;
}

std::vector<SessionHeader> StorePersistence::members_of(std::string_view session_id) const {
    std::vector<SessionHeader> members;
    for (const cs::SessionMeta& meta : cs::scan_project_metas(config_.store_dir)) {
        // The parent is compared with the id as given, not with its storage id. A member whose
        // header cannot be read is left out without an error.
        if (meta.owner != cs::StorageOwner::Native || meta.parent != session_id) continue;
        if (auto read = cs::read_event_header(config_.store_dir, meta.id)) members.push_back(std::move(*read));
    }
    return members;
}

Result<std::filesystem::path> StorePersistence::log_path(std::string_view session_id) const {
    // There is no index check here, unlike in the reads, so getting a path does not show that the
    // session exists.
    return cs::native_events_path(config_.store_dir, cs::storage_id(session_id));
}

// The id is taken by value so that the coroutine frame owns the text while the task runs. Nothing
// is awaited here, so the file reads run to their end without suspending.
async::Task<Result<std::shared_ptr<const cs::SessionMeta>>> StorePersistence::load_meta(std::string session_id) {
    const std::string id = cs::storage_id(session_id);
    if (!cs::has_index(config_.store_dir, id)) co_return std::shared_ptr<const cs::SessionMeta>();
    auto meta = cs::read_meta(config_.store_dir, id);
    if (!meta) co_return std::move(meta).error();
    co_return std::make_shared<const cs::SessionMeta>(std::move(*meta));
}

async::Task<Result<std::vector<harness::LogRecord>>> StorePersistence::load_records(std::string session_id) {
    co_return events(session_id);
}

async::Task<Result<std::optional<SessionHeader>>> StorePersistence::read_header(std::string session_id) {
    co_return header(session_id);
}

async::Task<Result<std::vector<std::string>>> StorePersistence::list_sessions() { co_return list(); }

void StorePersistence::post_notice(std::string_view text) const {
    // Member names come from the model: nothing in a notice may steer the person's terminal.
    if (config_.notices) config_.notices->post("session-store: " + escape_controls(text));
}

Result<void> StorePersistence::append(std::string_view agent_name, const std::vector<EventRecord>& events) {
    if (is_runtime(agent_name)) return append_runtime(events);
    auto appended = append_member(agent_name, events);
    // The member failure also says whether a lease was missing; only its Error passes through
    // here, so a caller that needs the distinction calls append_member itself.
    if (!appended) return std::move(appended).error().error;
    return ok();
}

Result<void> StorePersistence::append_runtime(const std::vector<EventRecord>& events) {
    namespace d = store_persistence_detail;
    // Tested before locking so that a log that has already failed is refused without waiting for
    // the mutex.
    if (write_failed_.load(std::memory_order_acquire)) return d::earlier_write_failed(config_.session_id);
    // A missing lease is returned as an error without setting the failure flag or posting a
    // notice. The check must come before the writes below, since both dereference the lease.
    if (!config_.lease) return d::write_failed(config_.session_id, Error(ErrorKind::not_found, "no lease is held"));
    std::lock_guard lock(runtime_mutex_);
    // Tested again because another append may have failed while this one waited for the mutex;
    // without it, events could land after a gap.
    if (write_failed_.load(std::memory_order_acquire)) return d::earlier_write_failed(config_.session_id);
    Result<void> appended = write_pending_runtime();
    // Runs only when the deferred files are in place. A failure to create them and a failure to
    // append end in the same handling below.
    if (appended) appended = cs::append_events(config_.store_dir, *config_.lease, events);
    if (appended) return ok();
    // Set while the mutex is still held, so the next append to get the lock sees it. This class
    // has no code that clears it.
    write_failed_.store(true, std::memory_order_release);
    Error error = d::write_failed(config_.session_id, appended.error());
    post_notice(error.message());
    // The failures slot gets the message as it is, whereas the notice is prefixed and has its
    // control characters escaped.
    if (config_.failures) config_.failures->post(error.message());
    return error;
}

// Taken out of the config first, so a failed write is never tried again.
Result<void> StorePersistence::write_pending_runtime() {
    // Once the first append has been through here there is nothing pending and this succeeds at
    // once. The caller must hold runtime_mutex_ and have checked the lease.
    if (!config_.pending) return ok();
    parts::PendingSession pending = std::move(*config_.pending);
    // Moving out the contents leaves the optional engaged, so it has to be reset as well.
    config_.pending.reset();
    return cs::create_event_session(config_.store_dir, *config_.lease, pending.header, pending.meta);
}

Result<void, AppendFailure> StorePersistence::append_member(std::string_view name,
                                                            const std::vector<EventRecord>& events) {
    namespace d = store_persistence_detail;
    // The lock is held through the write, so member appends run one at a time and remove_member
    // cannot take the lease away in the middle of one.
    std::lock_guard lock(members_mutex_);
    auto it = members_.find(name);
    if (it == members_.end()) {
        return AppendFailure{
            Error(ErrorKind::not_found, "session " + std::string(name) + ": this runtime holds no lease on it"), true};
    }
    MemberLease& member = it->second;
    if (member.write_failed) return AppendFailure{d::earlier_write_failed(name), false};
    auto appended = cs::append_events(config_.store_dir, *member.lease, events);
    if (appended) return {};
    member.write_failed = true;
    // A failed write is only returned, with no notice posted, so reporting it is up to the caller.
    return AppendFailure{d::write_failed(name, appended.error()), false};
}

bool StorePersistence::holds_member(std::string_view name) const {
    const std::string id = cs::storage_id(name);
    std::lock_guard lock(members_mutex_);
    // The table is keyed by name, so a match by storage id needs a scan and not a lookup.
    return std::any_of(members_.begin(), members_.end(),
                       [&](const auto& entry) { return cs::storage_id(entry.first) == id; });
}

void StorePersistence::record_member(const std::string& name, parts::EventSession lease, std::uint64_t agent_id) {
    parts::EventSession replaced;  // released once the table's lock is given back
    std::lock_guard lock(members_mutex_);
    MemberLease& entry = members_[name];
    replaced = std::exchange(entry.lease, std::move(lease));
    entry.agent_id = agent_id;
}

bool StorePersistence::remove_member(std::string_view name, std::uint64_t agent_id) {
    // Declared before the lock guard and so destroyed after it, which means the lease is released
    // with the mutex already free.
    parts::EventSession released;
    std::lock_guard lock(members_mutex_);
    auto it = members_.find(name);
    // The agent id guards against a late removal. If a name was recorded for agent 4 and then
    // again for agent 9, a removal for agent 4 returns false and agent 9 keeps its lease.
    if (it == members_.end() || it->second.agent_id != agent_id) return false;
    released = std::move(it->second.lease);
    members_.erase(it);
    return true;
}

}  // namespace quorvel::coding::session_store

#pragma GCC diagnostic pop
