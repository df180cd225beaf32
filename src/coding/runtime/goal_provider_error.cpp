// The provider-failure classes of goal recovery.
#include "coding/runtime/goal_provider_error.hpp"

#include "coding/runtime/goal_evaluator_errors.hpp"
#include "kernel/error_classify.hpp"

namespace quorvel::coding::runtime::goal {

namespace goal_provider_error_detail {

bool transient_status(std::optional<std::uint16_t> status) {
    if (!status) return true;
    return *status == 408 || *status == 429 || (*status >= 500 && *status <= 599);
}

}  // namespace goal_provider_error_detail

ProviderFailureClass classify_provider_error(const kernel::provider::ProviderError& error) {
    namespace d = goal_provider_error_detail;
    const bool transient = error.retryable && d::transient_status(error.http_status) &&
                           !controllers::code_marks_final(error.code) && !kernel::is_quota_exhausted(error) &&
                           !kernel::is_context_overflow(error);
    return {transient ? kProviderFailureTransient : kProviderFailureFinal, controllers::retry_after_secs(error)};
}

}  // namespace quorvel::coding::runtime::goal
