// The runtime's side of a rewind: listing the points (tag 34), preparing the conversation's
// rewind (tag 35), opening the store's transaction (tag 42) and finishing it (tag 43).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/async/task.hpp"
#include "capabilities/session/rewind_store.hpp"
#include "coding/runtime/rewind_records.hpp"
#include "coding/runtime/runtime_command.hpp"
#include "coding/runtime/undo_records.hpp"
#include "kernel/session/event.hpp"

namespace quorvel::coding::parts {
struct RuntimeParts;
}

namespace quorvel::coding::runtime {

struct RuntimeState;

inline constexpr std::string_view kFinalizationLostCheckpoint = "rewind finalization lost its session checkpoint";
inline constexpr std::string_view kRestoredFilesNotice =
    "The person restored files to an earlier point while keeping this conversation, so edits described above may no "
    "longer be on disk. Restored: {}.";
inline constexpr std::size_t kNamedRestoredFiles = 20;

// The session's code rewind store; null without a persistent session.
capabilities::session::RewindStoreHandle runtime_rewind_store(const parts::RuntimeParts& parts);

// The turns whose start a compaction folded into its summary.
std::set<std::uint64_t> compacted_turns(const std::vector<kernel::session::EventRecord>& events);

// The conversation as a rewind to `turn` would leave it, computed from the log alone.
RuntimeAnswer<UndoPlan> plan_conversation_rewind(const std::vector<kernel::session::EventRecord>& events,
                                                 std::uint64_t turn);

// The system reminder telling the model which files were restored: at most 20 named, each in
// backticks, then " and {} more".
std::string restored_files_notice(const std::vector<std::string>& paths);

// Commit (0), compensation (1: roll back) or recovery (2: keep the rewind only while the stored
// conversation is the receipt's target). Blocking.
Result<void> finalize_transaction(capabilities::session::RewindStore& store, const RewindReceipt& receipt,
                                  std::uint8_t outcome);

// The runtime stops serving the agent after a rewind it could not settle: not ready, phase
// Stopped, the engine told to stop and dropped.
void stop_agent_after_rewind(RuntimeState& state);

async::Task<void> list_rewind_points(RuntimeState& state, command::RewindPoints& request);
async::Task<void> prepare_rewind(RuntimeState& state, command::PrepareRewind& request);
async::Task<void> rewind_checkpoint(RuntimeState& state, command::RewindCheckpoint& request);
async::Task<void> finish_rewind(RuntimeState& state, command::FinishRewind& request);

}  // namespace quorvel::coding::runtime
