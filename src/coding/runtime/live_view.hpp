// LiveView: the picture of a running session a front end takes over without asking the runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "coding/runtime/live_event.hpp"
#include "kernel/message.hpp"

namespace quorvel::coding::runtime {

// One recorded live event of the runtime: the event, the generation that emitted it and its place
// in the stream (for merged text fragments, the place of the latest fragment).
struct LiveItem {
    LiveEvent event;
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;
    // The engine event is this view's own copy, made to merge fragments into; nobody else was
    // given it unless the pointer is shared.
    bool owns_engine_event = false;
};

struct LiveView {
    // Present once the session's snapshot loaded at start, and after every event applied.
    bool state = false;
    std::uint64_t sequence = 0;
    std::string session_id;
    std::filesystem::path working_dir;
    // Recorded events in stream order; at most 16,383 are appended before the view stops recording.
    std::vector<LiveItem> recent;
    std::optional<std::string> model_label;
    // The latest record of four kinds: goal progress (a), a policy intervention waiting (b), the
    // running turn's start (c) and its turn record (d).
    std::optional<LiveItem> slot_a;
    std::optional<LiveItem> slot_b;
    std::optional<LiveItem> slot_c;
    std::optional<LiveItem> slot_d;
    std::shared_ptr<const kernel::SessionSnapshot> snapshot;
    std::uint64_t generation = 0;
    // The latest record of each open request to the person, by request number.
    std::map<std::string, LiveItem> items;
    bool recording = false;
    std::uint8_t mode = 0;
};

inline constexpr std::string_view kLiveViewPoisoned = "live view poisoned";

using LiveViewCell = Guarded<LiveView>;

inline std::shared_ptr<LiveViewCell> new_live_view_cell() {
    return std::make_shared<LiveViewCell>(kLiveViewPoisoned);
}

}  // namespace quorvel::coding::runtime
