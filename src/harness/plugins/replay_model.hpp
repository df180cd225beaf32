// The scripted model: canned steps answered in order, with no network, behind the provider interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "capabilities/provider/provider.hpp"
#include "plexus/row_records.hpp"

namespace quorvel::harness::llm {

inline constexpr std::string_view kReplayExhaustedText = "(replay script exhausted)";
inline constexpr std::uint32_t kReplayDefaultWindow = 128'000;

class ReplayModel final : public capabilities::provider::Provider {
public:
    ReplayModel(std::vector<plexus::ReplayStep> script, std::vector<std::string> effort_levels,
                std::uint32_t context_window, bool supports_vision);

    std::string_view model() const override { return "replay"; }
    std::uint32_t context_window() const override { return context_window_; }
    bool supports_vision() const override { return supports_vision_; }
    std::vector<std::string> reasoning_effort_levels() const override { return effort_levels_; }
    void set_session_id(std::string_view) override {}
    // Messages, tools and options are not looked at: every request takes the next step.
    async::Task<std::variant<capabilities::provider::EventStreamPtr, capabilities::provider::ProviderError>> request(
        const std::vector<kernel::Message>& messages, const std::vector<kernel::ToolDef>& tools,
        const capabilities::provider::RequestOptions& options) override;

    std::size_t steps() const { return script_.size(); }

private:
    friend async::Task<std::variant<capabilities::provider::EventStreamPtr, capabilities::provider::ProviderError>>
    replay_request(ReplayModel& model);

    std::vector<plexus::ReplayStep> script_;
    std::vector<std::string> effort_levels_;
    std::atomic<std::uint64_t> cursor_{0};  // shared by every request; only grows
    std::uint32_t context_window_;
    bool supports_vision_;
};

// Takes the next step (the exhausted text once the script is used up): its `fail` as the
// request's error, else its text split after every space, one tool call per entry with id
// "replay-<step>-<index>", and a usage of 100 prompt and 20 completion tokens.
async::Task<std::variant<capabilities::provider::EventStreamPtr, capabilities::provider::ProviderError>>
replay_request(ReplayModel& model);

// The events of step `n`, or its failure.
std::variant<std::vector<capabilities::provider::StreamEvent>, capabilities::provider::ProviderError> replay_events(
    const plexus::ReplayStep& step, std::uint64_t n);

}  // namespace quorvel::harness::llm
