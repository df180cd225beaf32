// The coding product's history compaction: the session compaction service run over the agent's log
// with the conversation's own model, its answer recorded against the log's records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/rw_guarded.hpp"
#include "capabilities/provider/provider.hpp"
#include "harness/compaction.hpp"
#include "kernel/compactor.hpp"
#include "kernel/message_assembly.hpp"

namespace quorvel::coding::compaction {

// The runtime's handle to the model the conversation uses; read at each compaction, so a model the
// runtime puts in later takes effect at the next one.
using ConversationModelSlot = quorvel::RwGuarded<capabilities::provider::ProviderPtr>;
std::shared_ptr<ConversationModelSlot> empty_model_slot();

// Proactive → automatic; a driver's → manual with its text as focus; overflow attempts 0, 1 and
// later → digest, truncate, then an overflow summary.
kernel::CompactionTrigger trigger_for(const harness::CompactionRequest& request);

// The service's plan over `conversation` (assembled from `log`) as facts about the log's records;
// none when it changes nothing the log can record.
std::optional<harness::CompactionFacts> facts_from_plan(const std::vector<harness::LogRecord>& log,
                                                        const kernel::message::SourcedConversation& conversation,
                                                        const kernel::message::CompactionPlan& plan);

class CodingCompactor final : public harness::CompactionProvider {
public:
    CodingCompactor(std::optional<std::uint32_t> token_limit, std::shared_ptr<ConversationModelSlot> model,
                    Clock& clock = system_clock())
        : token_limit_(token_limit), model_(std::move(model)), clock_(clock) {}

    std::string describe() const override;
    // summarize
    async::Task<std::optional<harness::CompactionFacts>> compact(harness::AgentRef agent,
                                                                 harness::CompactionRequest request) override;
    // should_summarize
    bool will_summarize(const harness::Agent& agent, const harness::CompactionRequest& request) const override;

private:
    // The slot's model, else the model the agent's conversation runs on (its realm's `llm` seam).
    capabilities::provider::ProviderPtr model_for(const harness::Agent& agent) const;

    std::optional<std::uint32_t> token_limit_;
    std::shared_ptr<ConversationModelSlot> model_;
    Clock& clock_;
};

}  // namespace quorvel::coding::compaction
