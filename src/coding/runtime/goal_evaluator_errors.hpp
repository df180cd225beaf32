// How a model service failure during a goal evaluation becomes the evaluation's verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "coding/runtime/goal_verdict.hpp"
#include "kernel/provider/stream_event.hpp"

namespace quorvel::coding::runtime::controllers {

// The server's wait in whole seconds, rounded up so a retry never comes early.
std::optional<std::uint64_t> retry_after_secs(const kernel::provider::ProviderError& error);

// The failure's type and its five fields, as a log or a notice shows it.
std::string render_provider_error(const kernel::provider::ProviderError& error);

// Whether a back end's error code speaks of quota, billing, credit, payment, auth, permission,
// policy, context or a missing model (compared lower-cased): a failure no retry cures.
bool code_marks_final(std::string_view code);

// Only a retryable failure that a later attempt can cure: 408, 5xx, or 429 with a server wait;
// never one whose code speaks of quota, billing, credit, payment, auth, permission, policy,
// context or a missing model.
bool is_retryable_evaluator_error(const kernel::provider::ProviderError& error);

// RetryableError (with the server's wait) or Error, both "evaluator provider error: " + rendering.
EvaluatorVerdict verdict_from_provider_error(const kernel::provider::ProviderError& error);

}  // namespace quorvel::coding::runtime::controllers
