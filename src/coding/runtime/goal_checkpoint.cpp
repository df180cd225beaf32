// Writing the controller checkpoint when the goal changed, and reading it back at a binding.
#include "coding/runtime/goal_checkpoint.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "capabilities/session/atomic_write.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/store_error.hpp"
#include "coding/runtime/goal_progress_json.hpp"

namespace quorvel::coding::runtime::goal_checkpoint {

namespace session = capabilities::session;

namespace {

// The pointer test settles an unchanged snapshot, and two nulls, without comparing contents. One
// null against a goal counts as a change.
bool same_progress(const std::shared_ptr<const GoalProgress>& a, const std::shared_ptr<const GoalProgress>& b) {
    if (a == b) return true;
    return a && b && *a == *b;
}

// `saved_at_ms` is signed, so a larger clock value is clamped to its maximum instead of wrapping
// to a negative time.
std::int64_t wall_ms(const Clock& clock) {
    const std::uint64_t ms = now_unix_ms(clock);
    constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(ms > top ? top : ms);
}

// The lease still belongs to this folder's session, and the session keeps its log in the native
// layout, the only one a checkpoint can be tied to.
Result<void> check_session(const CheckpointBinding& binding) {
    if (binding.lease) QV_TRY(session::check_lease(binding.sessions_dir, *binding.lease));
    if (!session::has_index(binding.sessions_dir, binding.session_id)) {
        return session::corrupt(std::string(kGoalCheckpointKind), std::string(kGoalCheckpointNeedsNative));
    }
    return {};
}

// Every check and the encoding come before the write, so a failure in any of them leaves the
// stored checkpoint as it was. The marker is taken before the file is written: a log that grows in
// between no longer matches on reading, which costs a fresh evaluation rather than hiding new
// work.
Result<void> write_now(const CheckpointBinding& binding, const GoalProgress& progress, const Clock& clock) {
    GoalCheckpoint checkpoint;
    checkpoint.saved_at_ms = wall_ms(clock);
    checkpoint.session_id = binding.session_id;
    checkpoint.working_dir = binding.working_dir.string();
    QV_TRY(check_session(binding));
    checkpoint.marker = QV_TRY(log_marker(binding.sessions_dir, binding.session_id));
    checkpoint.progress = progress;
    const std::string bytes = QV_TRY(goal_json::encode_checkpoint(checkpoint));
    // `read_back` reads with the same limit, so a larger file would be saved but refused at
    // restore.
    if (bytes.size() > kGoalCheckpointLimit) {
        return session::too_large(std::string(kGoalCheckpointKind), kGoalCheckpointLimit, bytes.size());
    }
    const auto path = QV_TRY(session::sidecar_path(binding.sessions_dir, binding.session_id, "controller"));
    return session::atomic_write(path, bytes);
}

// The same folder however it was spelled: repeated separators, "." parts and a trailing
// separator do not make another directory (".." is kept, it may cross a link).
std::vector<std::string> checkpoint_dir_parts(const std::filesystem::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        const std::string text = part.string();
        // The first part is kept whatever it is, so "/a//b/./c/" becomes "/", "a", "b", "c", while
        // "./a" and "a" stay different.
        if (!parts.empty() && (text.empty() || text == ".")) continue;
        parts.push_back(text);
    }
    return parts;
}

// The comparison works on the spelling alone: links are not resolved and the folders need not
// exist.
bool same_checkpoint_dir(const std::filesystem::path& a, const std::filesystem::path& b) {
    return checkpoint_dir_parts(a) == checkpoint_dir_parts(b);
}

// Unsigned subtraction would wrap to a huge value when `b` is larger; 50 less 60 gives 0 here.
std::uint64_t sub_floor_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Whole seconds from `saved_at_ms` to `now_ms`; a save in the future counts as no time.
std::uint64_t secs_away(std::int64_t saved_at_ms, std::int64_t now_ms) {
    std::int64_t diff = 0;
    // The difference can overflow only when the two times have opposite signs. A very old save
    // then counts as the longest possible time, a far future one as none. In the plain case 1,500
    // to 4,700 is 3,200 ms, which gives 3 seconds.
    if (__builtin_sub_overflow(now_ms, saved_at_ms, &diff)) diff = now_ms > saved_at_ms ? std::numeric_limits<std::int64_t>::max() : 0;
    return diff <= 0 ? 0 : static_cast<std::uint64_t>(diff) / 1000;
}

}  // namespace

Result<LogMarker> log_marker(const std::filesystem::path& sessions_dir, std::string_view id) {
    const auto path = QV_TRY(session::native_events_path(sessions_dir, id));
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return session::into_io_error(session::store_err::Io{path, session::IoFailure::from_errno(errno)});
    // The marker is unsigned, so a modification time before 1970 is refused here instead of being
    // cast to a huge number.
    if (info.st_mtim.tv_sec < 0) return Error(ErrorKind::invalid_data, "second time provided was later than self");
    LogMarker marker;
    marker.bytes = static_cast<std::uint64_t>(info.st_size);
    const auto secs = static_cast<std::uint64_t>(info.st_mtim.tv_sec);
    std::uint64_t ns = 0;
    // Both steps are checked: the seconds scaled to nanoseconds, then the remainder added. Either
    // overflow pins the value at the maximum.
    if (__builtin_mul_overflow(secs, std::uint64_t{1'000'000'000}, &ns) ||
        __builtin_add_overflow(ns, static_cast<std::uint64_t>(info.st_mtim.tv_nsec), &ns)) {
        ns = std::numeric_limits<std::uint64_t>::max();
    }
    marker.modified_ns = ns;
    return marker;
}

std::optional<std::string> write_checkpoint(ControllerCheckpointState& writer, GoalProjection& projection,
                                            const Clock& clock) {
    // The lock lasts for this statement only. The copied pointer keeps the immutable snapshot
    // alive, so the comparison and the disk write below run without holding up whoever publishes
    // progress.
    std::shared_ptr<const GoalProgress> current = *projection.lock();
    if (writer.blocked_reason) return std::nullopt;
    if (same_progress(current, writer.last_written)) return std::nullopt;
    // Nothing can be stored here, yet the value is remembered, so later calls with the same
    // progress return at the comparison above.
    if (!current || !writer.binding) {
        writer.last_written = std::move(current);
        return std::nullopt;
    }
    auto written = write_now(*writer.binding, *current, clock);
    if (!written) {
        std::string text = written.error().to_string();
        // `last_written` keeps its old value, and the block makes later calls return early, so one
        // failure is answered once rather than at every pass.
        writer.blocked_reason = text;
        return text;
    }
    writer.last_written = std::move(current);
    return std::nullopt;
}

Result<std::optional<GoalProgress>> read_back(ControllerCheckpointState& writer, const Clock& clock) {
    if (!writer.binding) return std::optional<GoalProgress>();
    const CheckpointBinding& binding = *writer.binding;
    // The steps run inside a lambda so that each early error return passes through the single
    // place below that blocks the writer.
    auto restored = [&]() -> Result<std::optional<GoalProgress>> {
        QV_TRY(check_session(binding));
        const auto path = QV_TRY(session::sidecar_path(binding.sessions_dir, binding.session_id, "controller"));
        // Bounded before parsing: the file holds text the person typed and may have been swapped.
        auto bytes = session::read_file_limited(path, kGoalCheckpointKind, kGoalCheckpointLimit);
        if (!bytes) {
            const auto* store = session::store_error(bytes.error());
            // A missing file is the normal case of a session without a saved goal: it answers none
            // and leaves the writer unblocked. Any other read error is passed on.
            if (store && store->as<session::store_err::NotFound>()) return std::optional<GoalProgress>();
            return std::move(bytes).error();
        }
        GoalCheckpoint checkpoint = QV_TRY(goal_json::decode_checkpoint(*bytes));
        // A mismatch is an error rather than "no goal": the writer gets blocked, so
        // `write_checkpoint` cannot replace a file that belongs to another session, folder or
        // version.
        if (checkpoint.version != 1 || checkpoint.session_id != binding.session_id ||
            !same_checkpoint_dir(checkpoint.working_dir, binding.working_dir) ||
            checkpoint.progress.condition.size() > kMaxGoalConditionBytes) {
            return Error(ErrorKind::invalid_data, std::string(kGoalCheckpointMismatch));
        }
        const LogMarker now_marker = QV_TRY(log_marker(binding.sessions_dir, binding.session_id));
        GoalProgress progress = std::move(checkpoint.progress);
        // Work logged after the save was never seen by the evaluator's last look.
        if (now_marker != checkpoint.marker) progress.evaluation_ready = false;
        // Recorded before the time away is added, so it matches the stored progress apart from the
        // evaluation flag. Progress published later with the added time differs from it and is
        // saved again.
        writer.last_written = std::make_shared<const GoalProgress>(progress);

        // Time away counts for goals that can still go on, including both paused phases; other
        // terminal goals keep their final figures. With 100 seconds elapsed, 50 remaining and 60
        // away, the result is 160 elapsed and 0 remaining.
        if (!progress.terminal || progress.phase == GoalPhase::Paused || progress.phase == GoalPhase::PausedAtCap) {
            const std::uint64_t away = secs_away(checkpoint.saved_at_ms, wall_ms(clock));
            // The room left is tested before adding, so the sum stops at the maximum instead of
            // wrapping to a small elapsed time.
            progress.elapsed_secs =
                progress.elapsed_secs > std::numeric_limits<std::uint64_t>::max() - away
                    ? std::numeric_limits<std::uint64_t>::max()
                    : progress.elapsed_secs + away;
            if (progress.report.remaining_time_secs) {
                progress.report.remaining_time_secs = sub_floor_zero(*progress.report.remaining_time_secs, away);
            }
        }
        return std::optional<GoalProgress>(std::move(progress));
    }();
    // The block stays until the writer state is replaced, which keeps the unreadable or foreign
    // file from being overwritten meanwhile.
    if (!restored) writer.blocked_reason = restored.error().to_string();
    return restored;
}

}  // namespace quorvel::coding::runtime::goal_checkpoint
