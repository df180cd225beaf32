// The runtime's conversations kept in the session store: its own session under its lease, its
// delegated members' sessions under leases of their own, and the reads agents resume from.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "coding/parts/session_binding.hpp"
#include "coding/parts/session_store_handle.hpp"
#include "coding/session_store/notice_slot.hpp"
#include "harness/persistence.hpp"
#include "kernel/session/header.hpp"

namespace quorvel::coding::session_store {

using kernel::session::EventRecord;
using kernel::session::SessionHeader;

struct SessionStoreRowConfig {
    std::filesystem::path store_dir;
    std::string session_id;    // the runtime's own session
    parts::EventSession lease;  // under which that session is open
    std::shared_ptr<NoticeSlot> notices;  // none: notices are dropped
    // A new session whose files were deferred: written under `lease` just before its first append.
    std::optional<parts::PendingSession> pending{};
    // Where a failed write of the runtime's own log is recorded, for the runtime to stop on.
    std::shared_ptr<NoticeSlot> failures{};
};

// A stored session read back whole.
struct StoredLog {
    std::optional<SessionHeader> header;
    std::vector<EventRecord> events;
    std::optional<std::string> title;  // the latest `titled` event past the inherited ones
    std::uint64_t turns = 0;           // `turn_start` events
};

struct MemberLease {
    parts::EventSession lease;
    std::uint64_t agent_id = 0;
    bool write_failed = false;
};

// A member append's failure; `no_lease` when this runtime holds no lease for the member.
struct AppendFailure {
    Error error;
    bool no_lease = false;
};

class StorePersistence final : public plexus::SessionPersistence {
public:
    explicit StorePersistence(SessionStoreRowConfig config);

    // Member sessions are created when their agents are, so opening a log writes nothing.
    Result<void> open_log(const SessionHeader& header);
    // None when the store holds no native session under the id's storage id.
    Result<std::optional<SessionHeader>> header(std::string_view session_id) const;
    Result<std::optional<StoredLog>> load(std::string_view session_id) const;
    // The runtime's own session, or a member held by this runtime. After a failed write a log
    // takes nothing more; a failure of the runtime's own log is posted as a notice.
    Result<void> append(std::string_view agent_name, const std::vector<EventRecord>& events);
    // Empty when the store holds no native session under the id's storage id.
    Result<std::vector<EventRecord>> events(std::string_view session_id) const;
    // Native sessions, newest first.
    std::vector<std::string> list() const;
    // Native sessions owned by `session_id` whose header reads.
    std::vector<SessionHeader> members_of(std::string_view session_id) const;
    Result<std::filesystem::path> log_path(std::string_view session_id) const;

    async::Task<Result<std::shared_ptr<const capabilities::session::SessionMeta>>> load_meta(
        std::string session_id) override;
    async::Task<Result<std::vector<harness::LogRecord>>> load_records(std::string session_id) override;
    async::Task<Result<std::optional<SessionHeader>>> read_header(std::string session_id) override;
    async::Task<Result<std::vector<std::string>>> list_sessions() override;

    const SessionStoreRowConfig& config() const { return config_; }
    bool is_runtime(std::string_view agent_name) const { return agent_name == config_.session_id; }
    // Stored as "session-store: <text>" when there is a slot.
    void post_notice(std::string_view text) const;

    Result<void> append_runtime(const std::vector<EventRecord>& events);
    Result<void, AppendFailure> append_member(std::string_view name, const std::vector<EventRecord>& events);
    // Whether this store holds the lease on the log `name` is kept in, under any name mapping to it.
    bool holds_member(std::string_view name) const;
    // Replaces an entry of the same name, releasing its lease.
    void record_member(const std::string& name, parts::EventSession lease, std::uint64_t agent_id);
    // Only the entry of that agent id is removed; true when it was.
    bool remove_member(std::string_view name, std::uint64_t agent_id);

private:
    SessionStoreRowConfig config_;
    Result<void> write_pending_runtime();

    std::atomic<bool> write_failed_{false};
    std::mutex runtime_mutex_;  // orders the deferred files before the runtime's appends
    mutable std::mutex members_mutex_;
    std::map<std::string, MemberLease, std::less<>> members_;
};

}  // namespace quorvel::coding::session_store
