// Where a coding runtime gets the work of a next-prompt suggestion when a turn of its bound
// session has ended: the conversation to read, the origin to return and the model to ask.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/provider/provider.hpp"
#include "kernel/message.hpp"

namespace quorvel::coding::next_prompt_suggestion {

// A suggestion job without what its starter adds: the reply channel, the ticket and the clock.
struct SuggestionWork {
    std::vector<kernel::Message> messages;  // oldest first
    std::string origin;
    capabilities::provider::ProviderPtr provider;
};

class SuggestionSource {
public:
    virtual ~SuggestionSource() = default;
    // The work for the session `session_id`, whose conversation is `conversation` now; none when
    // nothing is to be suggested for it.
    virtual std::optional<SuggestionWork> work_for(std::string_view session_id,
                                                   const std::vector<kernel::Message>& conversation) = 0;
};

// Asks the model `model()` names at each turn end (so a changed provider is followed), with the
// session id as the origin; none while there is no model.
class ModelSuggestionSource final : public SuggestionSource {
public:
    explicit ModelSuggestionSource(std::function<capabilities::provider::ProviderPtr()> model)
        : model_(std::move(model)) {}

    std::optional<SuggestionWork> work_for(std::string_view session_id,
                                           const std::vector<kernel::Message>& conversation) override;

private:
    std::function<capabilities::provider::ProviderPtr()> model_;
};

}  // namespace quorvel::coding::next_prompt_suggestion
