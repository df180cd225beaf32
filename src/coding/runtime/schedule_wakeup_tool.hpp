// The `schedule_wakeup` tool: the model's way to ask for the next pass of a self-paced loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/async/channel.hpp"
#include "base/result.hpp"
#include "coding/runtime/wakeup.hpp"
#include "kernel/tool.hpp"

namespace quorvel::coding::runtime {

inline constexpr std::uint32_t kMinWakeupDelaySecs = 60;
inline constexpr std::uint32_t kMaxWakeupDelaySecs = 3600;

struct WakeupArgs {
    std::uint32_t delay_seconds = 0;
    std::string reason;
    std::string prompt;
};

// An object with the three keys (others ignored, a repeated one refused) or an array of exactly
// the three values in schema order; errors carry the reader's message.
Result<WakeupArgs> parse_wakeup_args(std::string_view text);

std::uint32_t clamp_wakeup_delay(std::uint32_t seconds);

// Only validates and forwards: the runtime owns the loop, its timer and which request wins.
class ScheduleWakeupTool final : public kernel::AgentTool {
public:
    ScheduleWakeupTool(async::Sender<WakeupRequest> wakeups, std::shared_ptr<std::atomic<bool>> loop_active)
        : wakeups_(std::move(wakeups)), loop_active_(std::move(loop_active)) {}

    std::string name() const override { return "schedule_wakeup"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

    // The whole call; it never waits.
    kernel::ToolResult run(std::string_view arguments);

private:
    async::Sender<WakeupRequest> wakeups_;
    std::shared_ptr<std::atomic<bool>> loop_active_;
};

}  // namespace quorvel::coding::runtime
