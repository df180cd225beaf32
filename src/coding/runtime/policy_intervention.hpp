// The security policy intervention a runtime waits on, as it reports it to the command rows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::kernel::session {
enum class InterventionCode : std::uint8_t;  // kernel/session/event.hpp
}  // namespace quorvel::kernel::session

namespace quorvel::coding::runtime {

struct PolicyInterventionRecord {
    std::uint64_t id = 0;
    // The ways on offered, in the runtime's order: 0 done, 1 skip, 2 how, 3 end.
    std::vector<std::uint8_t> actions;
    // What the policy stopped, so a front end can say why the turn is held.
    kernel::session::InterventionCode code{};
    bool operator==(const PolicyInterventionRecord&) const = default;
};

// A way on from an intervention; its name is the word the person is shown and types.
enum class PolicyChoice : std::uint8_t { done = 0, skip = 1, how = 2, end = 3 };

inline constexpr std::array<std::string_view, 4> kPolicyChoiceNames{"done", "skip", "how", "end"};

// Empty for a byte that names no choice.
constexpr std::string_view policy_choice_name(std::uint8_t choice) {
    return choice < kPolicyChoiceNames.size() ? kPolicyChoiceNames[choice] : std::string_view();
}

// The choice `word` names exactly (case-sensitive).
constexpr std::optional<PolicyChoice> parse_policy_choice(std::string_view word) {
    for (std::size_t i = 0; i < kPolicyChoiceNames.size(); ++i)
        if (kPolicyChoiceNames[i] == word) return static_cast<PolicyChoice>(i);
    return std::nullopt;
}

}  // namespace quorvel::coding::runtime
