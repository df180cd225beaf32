// The history compaction providers, the trigger that compacts before a request when the prompt has
// grown past a share of the window, and the budget the overflow row checks before sending.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "harness/compaction.hpp"
#include "harness/weak_context.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness::compaction {

// Keeps the last turns and writes the rest down without a model.
class TailCompaction final : public CompactionProvider {
public:
    explicit TailCompaction(std::uint64_t keep_turns) : keep_turns_(keep_turns) {}
    std::string describe() const override;
    async::Task<std::optional<CompactionFacts>> compact(AgentRef agent, CompactionRequest request) override;
    bool will_summarize(const Agent&, const CompactionRequest&) const override { return false; }

private:
    std::uint64_t keep_turns_;
};

struct SummarySettings {
    std::uint64_t keep_turns = 2;
    std::uint32_t max_tokens = 1024;
    std::chrono::seconds timeout{60};
};

// Keeps the last turns and has the utility model summarise the rest; the model-free text stands
// in whenever the model is missing, fails, runs out of time or answers nothing.
class SummaryCompaction final : public CompactionProvider {
public:
    SummaryCompaction(SummarySettings settings, const plexus::Context& mounted, Clock& clock)
        : settings_(settings), mounted_(mounted), clock_(clock) {}
    std::string describe() const override;
    async::Task<std::optional<CompactionFacts>> compact(AgentRef agent, CompactionRequest request) override;
    bool will_summarize(const Agent& agent, const CompactionRequest& request) const override;

private:
    SummarySettings settings_;
    WeakContext mounted_;  // where the utility model is looked up
    Clock& clock_;         // the time limit's
};

inline constexpr std::string_view kSummarySystemText =
    "You compress the earlier part of an engineering session into a short handover note for whoever continues it. "
    "Keep what a continuation needs: what was asked, decisions made, files and commands that mattered, and anything "
    "still unresolved. When the notes open with an earlier summary, update it: keep what is still true and fold in "
    "what came after. Drop pleasantries and repetition. Write plainly, in the language of the session, with no "
    "preamble and no closing offer to help.";
// A reply longer than this is not a handover note (a server ignoring the output limit, or streaming
// without end); it is dropped for the model-free text instead of being held in memory.
inline constexpr std::size_t kLongestSummaryReplyBytes = 65149;
inline constexpr std::string_view kSummarizingDetail = "summarizing the earlier conversation";

// Subscribes the proactive trigger to the request chain of the context's realm: before a request,
// once the last prompt reached `threshold` of the window (or `token_limit` tokens when one is
// set), the `compaction` provider is asked to compact, each kind at most once per agent and turn.
void pressure_policy(const plexus::Context& ctx, float threshold, std::optional<std::uint32_t> token_limit = std::nullopt);

// What the overflow row allows a request before sending it, in tokens.
struct RequestBudget {
    std::uint32_t reserve = 0;
    std::uint32_t needed = 0;
    std::uint32_t budget = 0;
};
RequestBudget request_budget(std::uint32_t window, std::optional<std::uint32_t> max_tokens);

// The context window of the realm's conversation model; 0 when there is none.
std::uint32_t realm_window(const plexus::Context& ctx);

}  // namespace quorvel::harness::compaction
