// The evaluator's model and documents.
#include "coding/runtime/goal_evaluation_start.hpp"

#include "base/text.hpp"
#include "coding/runtime/goal_assistant_log.hpp"
#include "coding/runtime/goal_documents.hpp"
#include "config/model_resolution.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "plexus/app.hpp"

namespace quorvel::coding::runtime {

namespace evaluation_start_detail {

capabilities::provider::ProviderPtr built_provider(const ProviderBuilder& factory, const RuntimeConfig& config) {
    ProviderOutcome built = factory(config);
    auto* provider = std::get_if<capabilities::coding::BuiltProvider>(&built);
    return provider != nullptr ? std::move(provider->provider) : nullptr;
}

}  // namespace evaluation_start_detail

capabilities::provider::ProviderPtr evaluator_provider(const RuntimeConfig& config, const ProviderBuilder& factory) {
    namespace d = evaluation_start_detail;
    if (!factory) return nullptr;
    const config::Config* loaded = config.settings.config.get();
    if (loaded != nullptr && loaded->evaluator_provider && !text::trim(*loaded->evaluator_provider).empty()) {
        if (auto resolved = config::resolve_model(*loaded, *loaded->evaluator_provider)) {
            RuntimeConfig wanted = config;
            wanted.settings.model = std::move(*resolved);
            if (auto provider = d::built_provider(factory, wanted)) return provider;
        }
    }
    return d::built_provider(factory, config);
}

std::optional<std::string> mounted_project_instructions(const plexus::App* app) {
    if (app == nullptr || !app->core) return std::nullopt;
    const auto prompts = harness::service::lookup_system_prompt(*app->core, plexus::kRootRealm);
    if (!prompts) return std::nullopt;
    return harness::seams::prompt_fragment_text(*prompts, "project-instructions");
}

EvaluationDocuments evaluation_documents(const GoalController& goal, std::span<const kernel::Message> messages,
                                         const std::optional<std::string>& project_instructions) {
    EvaluationDocuments documents;
    documents.assistant_log = controllers::build_assistant_log(messages, goal.last_reason);
    documents.user_directions = controllers::user_directions_document(
        messages, project_instructions ? std::optional<std::string_view>(*project_instructions) : std::nullopt);
    documents.supplemental_evidence = controllers::native_log_evidence(messages);
    documents.timeout = controllers::evaluation_timeout(goal.recovery_settings.evaluator_timeout_secs);
    return documents;
}

}  // namespace quorvel::coding::runtime
