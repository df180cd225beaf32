// The evaluator's model and documents.
#include "coding/runtime/goal_evaluation_start.hpp"

#include "base/async/runtime.hpp"
#include "base/text.hpp"
#include "coding/runtime/goal_assistant_log.hpp"
#include "coding/runtime/goal_documents.hpp"
#include "coding/runtime/goal_evaluator.hpp"
#include "coding/runtime/goal_evaluator_task.hpp"
#include "config/model_resolution.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "plexus/app.hpp"

namespace quorvel::coding::runtime {

namespace evaluation_start_detail {

// Reduces the factory's outcome to a provider or null; the details of a failed build are not
// passed on.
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
    // A name made only of white space counts as not configured.
    if (loaded != nullptr && loaded->evaluator_provider && !text::trim(*loaded->evaluator_provider).empty()) {
        if (auto resolved = config::resolve_model(*loaded, *loaded->evaluator_provider)) {
            // Only the model differs for the evaluator. Working on a copy leaves the caller's
            // configuration as it was for the fallback below.
            RuntimeConfig wanted = config;
            wanted.settings.model = std::move(*resolved);
            // A model that resolves but does not build does not end the search; control falls
            // through to the runtime's own model, as it does when resolving fails.
            if (auto provider = d::built_provider(factory, wanted)) return provider;
        }
    }
    return d::built_provider(factory, config);
}

std::optional<std::string> mounted_project_instructions(const plexus::App* app) {
    // A missing tree, a tree without a core and a missing prompt seam are treated alike: the
    // evaluation goes on without project instructions.
    if (app == nullptr || !app->core) return std::nullopt;
    const auto prompts = harness::service::lookup_system_prompt(*app->core, plexus::kRootRealm);
    if (!prompts) return std::nullopt;
    return harness::seams::prompt_fragment_text(*prompts, "project-instructions");
}

EvaluationDocuments evaluation_documents(const GoalController& goal, std::span<const kernel::Message> messages,
                                         const std::optional<std::string>& project_instructions) {
    EvaluationDocuments documents;
    documents.assistant_log = controllers::build_assistant_log(messages, goal.last_reason);
    // The view borrows the caller's string just for this call; the returned document is a string
    // of its own.
    documents.user_directions = controllers::user_directions_document(
        messages, project_instructions ? std::optional<std::string_view>(*project_instructions) : std::nullopt);
    documents.supplemental_evidence = controllers::native_log_evidence(messages);
    documents.timeout = controllers::evaluation_timeout(goal.recovery_settings.evaluator_timeout_secs);
    return documents;
}

void start_goal_evaluation(std::uint64_t epoch, const GoalController& goal, std::span<const kernel::Message> messages,
                           const EvaluationContext* context, async::Sender<EvaluatorOutcome> outcomes) {
    // Built before the provider is sought, so the immediate error carries the same ticket as a
    // real evaluation would.
    const GoalTicket ticket{epoch, goal.serial, goal.recovery_generation};
    capabilities::provider::ProviderPtr provider;
    if (context != nullptr && context->config != nullptr && context->provider_factory != nullptr)
        provider = evaluator_provider(*context->config, *context->provider_factory);
    // A provider exists only if `context` was non-null, so the code after this branch may
    // dereference it unchecked.
    if (!provider) {
        EvaluatorOutcome outcome;
        outcome.verdict = EvaluatorVerdict::error("could not build evaluator provider");
        outcome.ticket = ticket;
        (void)outcomes.try_send(std::move(outcome));
        return;
    }
    EvaluationDocuments documents =
        evaluation_documents(goal, messages, mounted_project_instructions(context->app.get()));
    GoalEvaluationRequest request;
    request.goal = goal.condition;
    // The documents are owned strings moved into the request, and the request moves into the task.
    // The `messages` span therefore need not outlive this call.
    request.assistant_log = std::move(documents.assistant_log);
    request.user_directions = std::move(documents.user_directions);
    request.supplemental_evidence = std::move(documents.supplemental_evidence);
    request.timeout = documents.timeout;
    request.provider = std::move(provider);
    request.cancel = goal.recovery_token;
    request.ticket = ticket;
    request.expand_evidence_first = goal.expand_evidence_next;
    // Only the pointer is handed over, so the clock must live as long as the detached task uses
    // it.
    request.clock = context->clock;
    async::spawn(evaluator_task(std::move(request), std::move(outcomes)), "goal evaluator");
}

}  // namespace quorvel::coding::runtime
