// The [coding] and [loop_config] sections: round limits and the shell guard.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::config {

enum class ShellGuardPolicy : std::uint8_t { off, prompt, strict };
inline constexpr std::array<std::string_view, 3> kShellGuardPolicyWords{"off", "prompt", "strict"};
// What the reader accepts, in comparison order: "recover" is another word for prompt.
inline constexpr std::array<std::string_view, 4> kShellGuardPolicyAccepted{"off", "prompt", "recover",
                                                                           "strict"};

struct CodingConfig {
    std::uint32_t max_rounds = 0;  // 0: no cap
    ShellGuardPolicy shell_guard_policy = ShellGuardPolicy::prompt;
    std::optional<std::uint32_t> repeat_stop_rounds;  // unset: the consumer's 6; 0: never

    bool operator==(const CodingConfig&) const = default;
};

struct LoopConfig {
    std::uint32_t max_rounds = 100;  // 0: no cap

    bool operator==(const LoopConfig&) const = default;
};

}  // namespace quorvel::config
