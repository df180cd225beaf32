// Detects a reply's reasoning turning into the same passage repeated over and over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kernel/provider/stream_event.hpp"
#include "kernel/request.hpp"

namespace quorvel::kernel {

// The settings the engine uses, clamped: period 16..1024, max period >= min period,
// repeats 3..16, repeated characters 512..4096.
ReasoningLoopConfig clamp_loop_config(const ReasoningLoopConfig& config);

// One per reply stream; not shared between tasks.
class ReasoningLoopDetector {
public:
    static constexpr std::size_t kWindow = 4096;
    static constexpr std::size_t kCheckEvery = 128;

    // Settings are taken as given; a `min_repeats` of 0 makes every check answer false.
    explicit ReasoningLoopDetector(ReasoningLoopConfig settings = {});

    // Feeds one stream event; true when a loop is detected.
    bool feed(const provider::StreamEvent& event);
    // The detection step alone.
    bool check() const;
    // Empties the window.
    void reset();
    // Start of a reply: clamps and stores the settings (defaults without any), re-arms, empties.
    void reset(const std::optional<ReasoningLoopConfig>& config);

    bool active() const { return active_; }
    const ReasoningLoopConfig& settings() const { return settings_; }
    std::size_t window_len() const { return size_; }

private:
    bool append_text(std::string_view text);
    void push(char32_t c);

    std::array<char32_t, kWindow> ring_{};
    std::size_t head_ = 0;  // index of the oldest character
    std::size_t size_ = 0;
    std::size_t since_check_ = 0;
    ReasoningLoopConfig settings_;
    bool active_ = true;
};

inline bool reasoning_detector_feed(ReasoningLoopDetector& d, const provider::StreamEvent& e) {
    return d.feed(e);
}
inline void reasoning_detector_reset(ReasoningLoopDetector& d,
                                     const std::optional<ReasoningLoopConfig>& config) {
    d.reset(config);
}

}  // namespace quorvel::kernel
