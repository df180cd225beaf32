// The `native-compaction-checkpoint` row: tools wait for the turn's workspace capture, each turn
// records its checkpoint once, and a compaction or rewrite replaces the stored snapshot.
#pragma once

#include <memory>
#include <string_view>

#include "coding/session_store/native_session_state.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::host_rows {

inline constexpr std::string_view kCaptureUnavailableNotice =
    "this turn has no workspace checkpoint; code rewind is unavailable for it";

// "the compaction could not be saved (<error>); the last saved state is intact — ..."
std::string compaction_save_notice(std::string_view error);

std::shared_ptr<plexus::Plugin> native_compaction_checkpoint_row(
    std::shared_ptr<session_store::NativeSessionState> state);

}  // namespace quorvel::coding::host_rows
