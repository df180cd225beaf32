// Small operations that several command handlers of the runtime share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/result.hpp"
#include "coding/parts/runtime_parts.hpp"
#include "coding/runtime/live_event.hpp"
#include "coding/runtime/runtime_error.hpp"
#include "coding/runtime/status_word.hpp"
#include "config/config.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

// Ends a running goal (always as failed) and loop with `reason`, publishing their final progress;
// clears the loop flag, releases a held turn end as cancelled, forgets the active turn and
// republishes the status word with `phase`. True when a goal or a loop was running.
bool end_goal_and_loop(RuntimeState& state, RuntimePhase phase, std::string_view reason);
// The same for a runtime that closes the turn itself: the held turn end is dropped unpublished,
// and the active turn and the phase are left to the caller.
bool end_goal_and_loop_dropping_held_turn(RuntimeState& state, std::string_view reason);

// The working directory, the bound session (none when ephemeral) and `generation`.
RuntimeBinding binding_identity(std::uint64_t generation, const RuntimeState& state);

// A failed binding: the session store's refusal of a session another runtime holds stays
// `SessionInUse` with its id; anything else is `ReconfigureFailed` with the error's text.
RuntimeError binding_error(const Error& io_error);

// The model id of the provider the conversation runs on; none when the slot is absent or empty.
std::optional<std::string> label_source_text(const parts::ProviderSlot& provider);

// What tells two configurations apart: a digest of the configuration's JSON view, so the keys in
// it never leave the configuration component. Equal configurations give equal texts.
Result<std::string> config_json(config::Config config);

}  // namespace quorvel::coding::runtime
