// The suggestion source over a model the caller names.
#include "coding/next_prompt_suggestion/suggestion_source.hpp"

namespace quorvel::coding::next_prompt_suggestion {

// Calls the stored model function afresh for each request and packs a copy of the conversation,
// the session id and the returned provider; an unset function or a null provider gives none.
std::optional<SuggestionWork> ModelSuggestionSource::work_for(std::string_view session_id,
                                                              const std::vector<kernel::Message>& conversation) {
    capabilities::provider::ProviderPtr provider = model_ ? model_() : nullptr;
    if (!provider) return std::nullopt;
    return SuggestionWork{conversation, std::string(session_id), std::move(provider)};
}

}  // namespace quorvel::coding::next_prompt_suggestion
