// The next-prompt suggestion task: records of the conversation, one bounded side call to a model,
// the acceptance test, and at most one suggestion sent back to the starter.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "capabilities/provider/provider.hpp"
#include "kernel/message.hpp"

namespace quorvel::coding::next_prompt_suggestion {

inline constexpr std::chrono::seconds kSideCallDeadline{15};
inline constexpr float kSideCallTemperature = 0.2F;
inline constexpr std::string_view kSuggestionPurpose = "next prompt suggestion";
inline constexpr std::string_view kSuggestionLogTarget = "quorvel_coding::next_prompt_suggestion";

// Correlation values the starter chooses (its generation, revision and turn); returned unchanged.
using SuggestionTicket = std::array<std::uint64_t, 3>;

struct PromptSuggestion {
    std::string suggestion;
    std::string origin;
    SuggestionTicket ticket{};
    bool operator==(const PromptSuggestion&) const = default;
};

struct SuggestionJob {
    std::vector<kernel::Message> messages;  // oldest first
    std::string origin;
    capabilities::provider::ProviderPtr provider;
    async::Sender<PromptSuggestion> reply;
    SuggestionTicket ticket{};
    // The side call's deadline runs on this clock.
    Clock* clock = &system_clock();
};

struct SideCallAnswer {
    std::string text;
    std::uint64_t thinking_chars = 0;
    bool truncated = false;
};

// The fixed instruction that opens the side call's only message.
std::string_view suggestion_instruction();
// The side call's message text: the instruction and the records.
std::string suggestion_prompt(std::string_view records);

// One request with the prompt as its only user message, read to its end within `deadline`; none on
// any failure (logged at debug level under `purpose`).
async::Task<std::optional<SideCallAnswer>> side_call(std::string prompt, capabilities::provider::ProviderPtr provider,
                                                     std::chrono::nanoseconds deadline, std::string purpose,
                                                     Clock& clock = system_clock());

// The whole flow; every failure ends it quietly with nothing sent.
async::Task<void> suggest_next_prompt(SuggestionJob job);

}  // namespace quorvel::coding::next_prompt_suggestion
