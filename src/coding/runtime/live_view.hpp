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
#include "kernel/message.hpp"

namespace quorvel::coding::runtime {

// One recorded live event of the runtime: its kind and the place it takes in the stream.
struct LiveItem {
    std::uint8_t kind = 0;
    std::uint8_t sub_kind = 0;
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;
    std::string item_id;
    std::string text;
    bool operator==(const LiveItem&) const = default;
};

struct LiveView {
    // Present once the session's snapshot loaded at start, and after every event applied.
    bool state = false;
    std::uint64_t sequence = 0;
    std::string session_id;
    std::filesystem::path working_dir;
    std::vector<LiveItem> recent;
    std::optional<std::string> model_label;
    // The runtime's pending interactions, one of each kind.
    std::optional<LiveItem> slot_a;
    std::optional<LiveItem> slot_b;
    std::optional<LiveItem> slot_c;
    std::optional<LiveItem> slot_d;
    std::shared_ptr<const kernel::SessionSnapshot> snapshot;
    std::uint64_t generation = 0;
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
