// An undo on a long native session: the commit that takes the last prompt back (plan against the
// whole event log, statistics split, one appended rewind, the metadata commit) and the rollback
// that cuts the log back, against reading the same session's conversation alone as the floor.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "base/async/runtime.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/load.hpp"
#include "capabilities/session/locks.hpp"
#include "coding/parts/session_binding.hpp"
#include "coding/runtime/session_mutation.hpp"
#include "coding/runtime/undo_plan.hpp"

namespace {

using namespace quorvel;
namespace cs = capabilities::session;
namespace rt = coding::runtime;
namespace sev = kernel::session::ev;

// Writes a long native session to a temporary folder, then times an undo commit together with its
// rollback and, as a separate case, loading the session alone. LongSession takes the lease, stores
// the events and metadata, and fills the binding that the commit works through. The undo target is
// planned once before the loop. Each iteration commits that target and passes the commit's result
// to the rollback, so the next one can start from the same expected state.
constexpr std::uint64_t kTurns = 33334;  // three events each: 100,002 events
// The lease, the header, the metadata and the binding all carry this one id.
constexpr std::string_view kBenchSessionId = "66666666-6666-4666-8666-666666666666";

// A folder of its own under the temporary directory, removed afterwards.
struct BenchFolder {
    std::filesystem::path path;
    BenchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "undo-bench-XXXXXX").string();
        // mkdtemp fills in the X characters in place and returns null on failure; the path is then
        // left empty.
        path = ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
    }
    ~BenchFolder() {
        std::error_code ec;
        // An empty path means that no folder was made, so there is nothing to remove.
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// Member order matters: scratch comes first so that dir can be built from its path, and because
// members are destroyed in reverse, the folder goes only after the lease and binding have been
// released.
struct LongSession {
    BenchFolder scratch;
    std::filesystem::path dir = scratch.path / "store";
    std::shared_ptr<cs::SessionLease> lease;
    coding::parts::SessionBinding binding;
    std::shared_ptr<const kernel::SessionSnapshot> memory;

    LongSession() {
        std::filesystem::create_directories(dir);
        // The directory has to exist by now, and the lease must be held before
        // create_event_session, which takes it as an argument.
        lease = cs::acquire_lease(dir, kBenchSessionId).value();
        kernel::session::SessionHeader header;
        header.id = std::string(kBenchSessionId);
        header.created_at = 1;
        cs::SessionMeta meta;
        meta.v = 1;
        meta.id = std::string(kBenchSessionId);
        meta.name = "long";
        meta.owner = cs::StorageOwner::Native;
        meta.working_dir = "/w";
        meta.created_at = 1;
        meta.updated_at = 1;
        meta.format_version = cs::kNativeFormatVersion;
        std::vector<kernel::session::EventRecord> records;
        std::uint64_t seq = 0;
        // Each turn adds three records with consecutive numbers, so turn t holds seq 3t - 2 to 3t
        // and the last record is 100,002.
        for (std::uint64_t turn = 1; turn <= kTurns; ++turn) {
            records.push_back({sev::TurnStart{turn}, ++seq, 10});
            records.push_back({sev::UserMessage{turn, "please change file " + std::to_string(turn), {}}, ++seq, 10});
            sev::AssistantMessage reply;
            reply.turn = turn;
            reply.round = 1;
            reply.text = "done: the file now reads as asked, and the tests pass";
            records.push_back({reply, ++seq, 10});
            // Statistics for the last turns only: the metadata stays within its size limit.
            if (turn + 1000 > kTurns) {
                // The condition first holds at turn 32,335, so exactly 1,000 statistics are
                // stored.
                cs::TurnStat stat;
                // A turn has two messages, so turn t ends after message 2t. The last turn gives
                // 66,668, the same as message_count.
                stat.after_message = 2 * turn;
                stat.turn_id = turn;
                stat.total_tokens = 100;
                meta.turn_stats.push_back(stat);
            }
        }
        meta.message_count = static_cast<std::uint32_t>(2 * kTurns);
        // This counts the stored statistics, 1,000, and not the 33,334 turns in the log.
        meta.turn_count = static_cast<std::uint32_t>(meta.turn_stats.size());
        (void)cs::create_event_session(dir, *lease, header, meta, records).value();
        binding.session_id = std::string(kBenchSessionId);
        binding.session_store = std::make_shared<const coding::parts::SessionStore>(coding::parts::SessionStore{dir, "/w", {}});
        binding.event_session = lease;
    }
};

void BM_UndoCommitAndRollback(benchmark::State& state) {
    LongSession session;
    async::Runtime runtime;
    const kernel::SessionSnapshot stored = cs::load_snapshot(session.dir, kBenchSessionId).value();
    const kernel::SessionSnapshot target = rt::plan_undo(stored, std::nullopt).value().target;
    // The commit takes the expected state through a shared pointer, so it gets its own copy, while
    // stored remains for the rollback.
    auto expected = std::make_shared<const kernel::SessionSnapshot>(stored);
    for (auto _ : state) {
        rt::MutationBinding binding{session.binding, session.memory, system_clock()};
        auto commit = [&]() { return rt::commit_session_mutation(binding, expected, target, nullptr); };
        auto committed = runtime.block_on(commit());
        if (!committed) {
            state.SkipWithError(committed.error().message.c_str());
            break;
        }
        // The commit's result is moved into the rollback, so committed must not be read after
        // this.
        auto roll_back = [&]() { return rt::roll_back_session_mutation(binding, stored, target, std::move(*committed)); };
        auto undone = runtime.block_on(roll_back());
        // A failed rollback has to end the loop, as the session may no longer match the state that
        // the next commit expects.
        if (!undone) {
            state.SkipWithError(undone.error().message.c_str());
            break;
        }
    }
}
BENCHMARK(BM_UndoCommitAndRollback)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor: the conversation of the same session read from its log.
void BM_ReadConversation(benchmark::State& state) {
    // Writing the session happens here, outside the timing; each iteration then loads the snapshot
    // from the folder again.
    LongSession session;
    for (auto _ : state) benchmark::DoNotOptimize(cs::load_snapshot(session.dir, kBenchSessionId).value());
}
BENCHMARK(BM_ReadConversation)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
