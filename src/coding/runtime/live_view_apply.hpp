// Keeping a live view current: folding one live event of the runtime into it.
#pragma once

#include <cstddef>

#include "coding/runtime/live_event.hpp"
#include "coding/runtime/live_view.hpp"

namespace quorvel::coding::runtime::live_view {

// The most records `recent` takes by appending; the next one empties it and stops the recording.
inline constexpr std::size_t kRecentLimit = 16'383;

// Folds the envelope's event into the view; the caller holds the view's lock. The envelope's
// header, when present, is the session snapshot record that came with the event. Never fails.
void apply_event(LiveView& view, const LiveEnvelope& envelope);

}  // namespace quorvel::coding::runtime::live_view
