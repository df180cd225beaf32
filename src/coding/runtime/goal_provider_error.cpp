// The provider-failure classes of goal recovery.
#include "coding/runtime/goal_provider_error.hpp"

#include <string_view>

#include "coding/runtime/goal_evaluator_errors.hpp"
#include "kernel/error_classify.hpp"

namespace quorvel::coding::runtime::goal {

namespace goal_provider_error_detail {

// The provider gives up on a stalled stream rather than resend a half-streamed request, but a new
// goal round starts a fresh request, so a stall is worth another round.
constexpr std::string_view kStalledStreamCode = "stream_idle_timeout";

bool transient_status(std::optional<std::uint16_t> status) {
    if (!status) return true;
    return *status == 408 || *status == 429 || (*status >= 500 && *status <= 599);
}

}  // namespace goal_provider_error_detail

ProviderFailureClass classify_provider_error(const kernel::provider::ProviderError& error) {
    namespace d = goal_provider_error_detail;
    const bool retryable = error.retryable || error.code == d::kStalledStreamCode;
    const bool transient = retryable && d::transient_status(error.http_status) &&
                           !controllers::code_marks_final(error.code) && !kernel::is_quota_exhausted(error) &&
                           !kernel::is_context_overflow(error);
    return {transient ? kProviderFailureTransient : kProviderFailureFinal, controllers::retry_after_secs(error)};
}

}  // namespace quorvel::coding::runtime::goal
