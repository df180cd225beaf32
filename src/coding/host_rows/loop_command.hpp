// `/loop`: the runtime does the same task round after round, at a fixed interval or when the
// model schedules the next round. The command only parses and routes to the runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "coding/runtime/runtime_control.hpp"
#include "harness/commands.hpp"

namespace quorvel::coding::host_rows {

inline constexpr std::string_view kLoopHelp =
    "/loop <每轮要做的事> —— 一遍遍地做,直到收工;\n"
    "    下一轮什么时候开始,由模型自己安排(schedule_wakeup)。\n"
    "/loop 5m <每轮要做的事> —— 改成固定间隔(30s / 5m / 1h,10 秒到一天)。\n"
    "/loop stop(或 off/clear/cancel/reset/none)—— 收工。\n"
    "跑到第几轮了,状态行一直在说。重启不恢复。";
inline constexpr std::string_view kLoopNeedsTask = "要一句话:每轮做什么。";
inline constexpr std::string_view kLoopStatus = "跑到第几轮了,状态行一直在说。要收工就 `/loop stop`。";
inline constexpr std::string_view kLoopStopped = "循环停了。";
inline constexpr std::string_view kLoopCannotLoopItself = "`/loop` 不能循环它自己。";

inline constexpr std::uint32_t kLoopIntervalMinSecs = 10;
inline constexpr std::uint32_t kLoopIntervalMaxSecs = 86400;

harness::CommandHandle loop_command(std::shared_ptr<runtime::CodingCommandHost> host);

}  // namespace quorvel::coding::host_rows
