// Collecting the project's turns for recall: native event logs and legacy transcripts under one
// byte budget and one turn budget.
#include <system_error>

#include "base/utf8.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/legacy_lines.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/recall_tool.hpp"
#include "capabilities/session/store_error.hpp"
#include "capabilities/session/transcript.hpp"

namespace quorvel::capabilities::session {

namespace {

namespace fs = std::filesystem;

// One instance is passed through all files of a run, so the limits hold for the whole project and
// not for each session.
struct RecallBudget {
    std::uint64_t bytes = 0;
    std::vector<TurnRecord> turns;

    // The sum is updated before the test, so the error reports the total that went over. A total
    // equal to the budget still passes.
    Result<void> add_bytes(std::uint64_t n) {
        bytes += n;
        if (bytes > kRecallByteBudget) return too_large("recall transcripts", kRecallByteBudget, bytes);
        return ok();
    }
};

// The file's length is charged before its metadata or events are read, so child sessions and logs
// with a newer schema use up bytes although they add no turns.
Result<void> collect_native(const fs::path& dir, const fs::path& file, RecallBudget& budget) {
    const std::string id = file.stem().string();
    if (!utf8::is_valid(id)) return ok();
    QV_TRY(budget.add_bytes(QV_TRY(regular_file_len(file))));
    // Only metadata that was read and names a parent excludes the session; when reading it fails,
    // the log is still collected.
    if (auto meta = read_meta(dir, id); meta && meta->parent) return ok();
    auto records = load_event_state(dir, id);
    if (!records) {
        // A log from a newer schema is skipped alone, while any other load error ends the whole
        // collection.
        const SessionStoreError* store = store_error(records.error());
        if (store && store->as<store_err::FutureSchema>()) return ok();
        return records.error();
    }
    std::vector<TurnRecord> turns = transcript_lines(id, *records);
    // Tested before the first move, so a session's turns are added all together or not at all.
    const std::uint64_t total = budget.turns.size() + turns.size();
    if (total > kRecallTurnBudget) return too_large("recall transcript lines", kRecallTurnBudget, total);
    for (TurnRecord& turn : turns) budget.turns.push_back(std::move(turn));
    return ok();
}

Result<void> collect_legacy(const fs::path& file, RecallBudget& budget) {
    const std::uint64_t len = QV_TRY(regular_file_len(file));
    // Refuses an oversized file before reading it, without charging it yet; the charge below uses
    // the bytes read_legacy_lines reports.
    if (budget.bytes + len > kRecallByteBudget) return too_large("recall transcripts", kRecallByteBudget, budget.bytes + len);
    auto take = [&](std::string_view text) -> Result<void> {
        // Runs before the line is parsed: with 1000000 turns held, the next line fails.
        if (budget.turns.size() >= kRecallTurnBudget)
            return too_large("recall transcript lines", kRecallTurnBudget, budget.turns.size() + 1);
        budget.turns.push_back(QV_TRY(read_transcript_line(file, text)));
        return ok();
    };
    const std::uint64_t read = QV_TRY(read_legacy_lines(file, take));
    return budget.add_bytes(read);
}

}  // namespace

Result<std::vector<TurnRecord>> collect_project_turns(const fs::path& session_dir) {
    RecallBudget budget;
    std::error_code ec;
    fs::directory_iterator it(session_dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return std::move(budget.turns);
        return io_error(session_dir, ec.value());
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return io_error(session_dir, ec.value());
        const fs::path file = it->path();
        const std::string extension = file.extension().string();
        if (extension == ".events") {
            QV_TRY(collect_native(session_dir, file, budget));
        } else if (extension == ".jsonl") {
            if (looks_like_event_log(file)) continue;
            QV_TRY(collect_legacy(file, budget));
        }
    }
    // A failed increment leaves the end iterator, which ends the loop. Without this test a
    // half-read folder would pass for a complete one.
    if (ec) return io_error(session_dir, ec.value());
    return std::move(budget.turns);
}

}  // namespace quorvel::capabilities::session
