// Starting a goal evaluation: the evaluator's model, the three documents built from the history
// and the live goal, and the detached task that later hands the outcome to the runtime.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/async/channel.hpp"
#include "base/clock.hpp"
#include "capabilities/provider/provider.hpp"
#include "coding/runtime/goal_state.hpp"
#include "coding/runtime/goal_verdict.hpp"
#include "coding/runtime/runtime_limits.hpp"
#include "coding/runtime/start_options.hpp"
#include "kernel/message.hpp"

namespace quorvel::plexus {
struct App;
}

namespace quorvel::coding::runtime {

// What an evaluation start reads of the runtime besides the goal and the history.
struct EvaluationContext {
    // The loaded configuration and the runtime's own model.
    const RuntimeConfig* config = nullptr;
    // The runtime's provider factory.
    const ProviderBuilder* provider_factory = nullptr;
    // The mounted tree, whose system-prompt seam holds the project instructions; may be none.
    std::shared_ptr<plexus::App> app;
    // The evaluation's deadline runs on it.
    Clock* clock = &system_clock();
};

// The configured `evaluator_provider` model when it resolves and builds, else the runtime's own
// model; none when neither builds.
capabilities::provider::ProviderPtr evaluator_provider(const RuntimeConfig& config, const ProviderBuilder& factory);

// The mounted "project-instructions" prompt fragment of the tree, if any.
std::optional<std::string> mounted_project_instructions(const plexus::App* app);

// The texts and deadline of one evaluation request.
struct EvaluationDocuments {
    std::string assistant_log;
    std::string user_directions;
    // Empty when no receipt survived the selection.
    std::string supplemental_evidence;
    std::chrono::seconds timeout{1};
};

EvaluationDocuments evaluation_documents(const GoalController& goal, std::span<const kernel::Message> messages,
                                         const std::optional<std::string>& project_instructions);

// Builds the request for the live goal (ticket: `epoch`, the goal's serial and recovery generation;
// cancelled with the goal's recovery token) and starts the evaluator task detached; returns at
// once. Without a context or an evaluator model the Error outcome "could not build evaluator
// provider" is sent at once and no task starts.
void start_goal_evaluation(std::uint64_t epoch, const GoalController& goal, std::span<const kernel::Message> messages,
                           const EvaluationContext* context, async::Sender<EvaluatorOutcome> outcomes);

}  // namespace quorvel::coding::runtime
