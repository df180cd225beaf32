// The reasoning-loop detector: a Z-array over the reversed window finds repeated tails.
#include "kernel/reasoning_loop.hpp"

#include <algorithm>
#include <vector>

#include <unicode/uchar.h>

#include "base/utf8.hpp"

namespace quorvel::kernel {

namespace {

// Beyond ASCII, the Unicode Alphabetic property decides, so Chinese characters count as letters
// too.
bool is_letter(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

}  // namespace

ReasoningLoopConfig clamp_loop_config(const ReasoningLoopConfig& c) {
    ReasoningLoopConfig out = c;
    out.min_period = std::clamp<std::uint64_t>(c.min_period, 16, 1024);
    // Uses the already clamped minimum as lower bound, so the bounds cannot cross: min 200 with
    // max 50 becomes 200..200.
    out.max_period = std::clamp<std::uint64_t>(c.max_period, out.min_period, 1024);
    out.min_repeats = std::clamp<std::uint64_t>(c.min_repeats, 3, 16);
    out.min_repeated_chars = std::clamp<std::uint64_t>(c.min_repeated_chars, 512, 4096);
    return out;
}

ReasoningLoopDetector::ReasoningLoopDetector(ReasoningLoopConfig settings)
    : settings_(settings), active_(settings.enabled) {}

// Once the window is full, the new character overwrites the oldest and head_ moves on to the next
// oldest.
void ReasoningLoopDetector::push(char32_t c) {
    if (size_ < kWindow) {
        ring_[(head_ + size_) % kWindow] = c;
        ++size_;
    } else {
        ring_[head_] = c;
        head_ = (head_ + 1) % kWindow;
    }
}

// since_check_ carries over between calls, so checks come every kCheckEvery characters however the
// text is split. On detection the rest of `text` is left unread.
bool ReasoningLoopDetector::append_text(std::string_view text) {
    while (!text.empty()) {
        auto d = utf8::decode(text);
        text.remove_prefix(d.length);
        push(d.scalar);
        if (++since_check_ >= kCheckEvery) {
            since_check_ = 0;
            if (check()) return true;
        }
    }
    return false;
}

// The cases are StreamEvent's variant indexes, so reordering its alternatives breaks this switch.
// Reasoning is collected; non-empty text or any tool call or reasoning block disarms the detector
// until reset(config). The end of the reply checks characters that came after the last periodic
// check.
bool ReasoningLoopDetector::feed(const provider::StreamEvent& event) {
    switch (event.index()) {
        case 1:
            if (!active_) return false;
            return append_text(std::get<provider::event::Reasoning>(event).text);
        case 0:
            if (std::get<provider::event::Text>(event).text.empty()) return false;
            [[fallthrough]];
        case 2:
        case 3:
        case 4:
            active_ = false;
            reset();
            return false;
        case 10: return check();
        default: return false;
    }
}

bool ReasoningLoopDetector::check() const {
    const std::size_t n = size_;
    if (!active_ || n < settings_.min_repeated_chars || settings_.min_repeats == 0) return false;

    std::vector<char32_t> s(n);
    // Newest character first, so a repeated tail becomes a repeated prefix.
    for (std::size_t i = 0; i < n; ++i) s[i] = ring_[(head_ + n - 1 - i) % kWindow];

    std::vector<std::size_t> z(n, 0);
    // z[i] is how far the text from i matches the start. Reusing the match that spans l..r keeps
    // the work linear in n.
    for (std::size_t i = 1, l = 0, r = 0; i < n; ++i) {
        if (i < r) z[i] = std::min(r - i, z[i - l]);
        while (i + z[i] < n && s[z[i]] == s[i + z[i]]) ++z[i];
        if (i + z[i] > r) {
            l = i;
            r = i + z[i];
        }
    }

    // A longer period could not fit min_repeats times into the window.
    const std::uint64_t last = std::min<std::uint64_t>(n / settings_.min_repeats, settings_.max_period);
    for (std::uint64_t p = std::max<std::uint64_t>(settings_.min_period, 1); p <= last; ++p) {
        const std::uint64_t zp = p < n ? z[p] : 0;
        // The first copy is not part of the match, hence the + 1: for abcabcabc and p = 3, z is 6,
        // which gives 3 repeats.
        const std::uint64_t repeats = zp / p + 1;
        if (repeats < settings_.min_repeats || p * repeats < settings_.min_repeated_chars) continue;
        // A period without a letter, such as a line of dashes or digits, does not count as a loop.
        if (std::none_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(p), is_letter)) continue;
        return true;
    }
    return false;
}

// Leaves active_ and the settings alone, so feed() can empty the window while staying disarmed.
void ReasoningLoopDetector::reset() {
    head_ = 0;
    size_ = 0;
    since_check_ = 0;
}

void ReasoningLoopDetector::reset(const std::optional<ReasoningLoopConfig>& config) {
    settings_ = config ? clamp_loop_config(*config) : ReasoningLoopConfig{};
    active_ = settings_.enabled;
    reset();
}

}  // namespace quorvel::kernel
