// Starting a goal evaluation: the evaluator's model, the three documents built from the history
// and the live goal, and the detached task that later hands the outcome to the runtime.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "capabilities/provider/provider.hpp"
#include "coding/runtime/goal_state.hpp"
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

}  // namespace quorvel::coding::runtime
