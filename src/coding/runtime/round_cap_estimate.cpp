// The goal round-cap estimate task.
#include "coding/runtime/round_cap_estimate.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"
#include "config/env_text.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime::round_cap {

namespace round_cap_detail {

constexpr std::uint64_t kLongestWindowSecs = 18'000;
constexpr std::uint64_t kCapPercent = 30;
constexpr std::uint32_t kLeastCap = 50;
constexpr std::uint32_t kCapBeyondRange = 300;
constexpr std::chrono::seconds kWindowsLimit{3};

}  // namespace round_cap_detail

// Text such as " +40 " pins the limit: it is trimmed, one plus sign is removed, and the rest must
// be a number.
bool limit_pinned(const EnvSnapshot& env) {
    std::optional<std::string_view> raw = config::env_text(env, kMaxRoundsVariable);
    if (!raw) return false;
    std::string_view text = config::trim_unicode(*raw);
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be consumed, so "12x", "-5", an empty value and 4294967296 do not pin
    // the limit, while "0" does.
    return !text.empty() && error == std::errc{} && end == text.data() + text.size();
}

std::optional<std::uint32_t> from_windows(const std::vector<parts::RateLimitWindow>& windows) {
    namespace d = round_cap_detail;
    std::optional<std::uint64_t> least;
    for (const parts::RateLimitWindow& window : windows) {
        // Windows without a positive limit are skipped before the cast, which would turn a
        // negative limit into a huge one.
        if (window.window_seconds < 1 || window.window_seconds > d::kLongestWindowSecs || window.call_limit <= 0)
            continue;
        const auto limit = static_cast<std::uint64_t>(window.call_limit);
        least = least ? std::min(*least, limit) : limit;
    }
    if (!least) return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The product saturates instead of wrapping round, so a huge limit cannot come out as a small
    // cap.
    const std::uint64_t product = *least > kMax / d::kCapPercent ? kMax : *least * d::kCapPercent;
    // A limit of 1000 gives 300; a limit of 100 gives 30, which is raised to 50.
    const std::uint64_t cap = std::max<std::uint64_t>(product / 100, d::kLeastCap);
    // A cap that does not fit 32 bits is replaced by 300, not truncated.
    if (cap > std::numeric_limits<std::uint32_t>::max()) return d::kCapBeyondRange;
    return static_cast<std::uint32_t>(cap);
}

async::Task<void> estimate(EstimateInput input) {
    if (!input.source || !input.sender) co_return;
    auto asked = co_await async::with_timeout(round_cap_detail::kWindowsLimit, input.source->windows());
    if (!asked) co_return;
    const std::optional<std::uint32_t> cap = from_windows(*asked);
    // A cap equal to the starting limit would change nothing, so no command is sent.
    if (!cap || *cap == input.round_limit) co_return;
    (void)input.sender->try_send(RuntimeCommand{command::SetGoalRoundCap{input.generation, input.goal_id, *cap}});
}

// The input is moved into the task, which keeps the source and sender alive after the caller
// returns.
void start(EstimateInput input) { async::spawn(estimate(std::move(input)), "goal-round-cap"); }

}  // namespace quorvel::coding::runtime::round_cap
