// `/queue` puts a word ahead of the runtime's next round; `/policy` settles a security policy
// intervention the runtime is stuck on.
#pragma once

#include <memory>
#include <string_view>

#include "coding/runtime/runtime_control.hpp"
#include "harness/commands.hpp"

namespace quorvel::coding::host_rows {

inline constexpr std::string_view kNothingToQueue = "要有话可排。";
inline constexpr std::string_view kQueued = "排好了,下一轮先说这个。";
inline constexpr std::string_view kNoPolicyBoundary = "现在没有卡住的策略边界要你决定。";

harness::CommandHandle queue_command(std::shared_ptr<runtime::CodingCommandHost> host);
harness::CommandHandle policy_command(std::shared_ptr<runtime::CodingCommandHost> host);

}  // namespace quorvel::coding::host_rows
