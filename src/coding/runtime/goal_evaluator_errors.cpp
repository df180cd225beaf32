// Provider failures of a goal evaluation: retryability and the verdict they become.
#include "coding/runtime/goal_evaluator_errors.hpp"

#include <array>
#include <string_view>

#include "base/debug_quote.hpp"
#include "base/text.hpp"

namespace quorvel::coding::runtime::controllers {

namespace {

// Sorts a provider failure into one that a later attempt may cure and one that is final, and wraps
// it as a verdict. verdict_from_provider_error renders the failure into the message first, then
// picks the verdict kind through is_retryable_evaluator_error. That check needs the provider's own
// flag, the HTTP status if there is one, and the error code to agree; one objection makes the
// failure final. Nothing here keeps state between calls.
constexpr std::array<std::string_view, 9> kFinalCodeWords = {"quota",  "billing", "credit",  "payment",        "auth",
                                                             "permission", "policy", "context", "model_not_found"};

template <typename T>
std::string rendered_optional_field(const std::optional<T>& value) {
    if (!value) return "None";
    // The branch is chosen at compile time because std::to_string has no overload for a string.
    if constexpr (std::is_same_v<T, std::string>) return "Some(" + debug_quoted(*value) + ")";
    else return "Some(" + std::to_string(*value) + ")";
}

}  // namespace

std::optional<std::uint64_t> retry_after_secs(const kernel::provider::ProviderError& error) {
    if (!error.retry_after_ms) return std::nullopt;
    // Rounds up by the remainder: 1500 ms gives 1 + 1 = 2, 2000 ms gives 2 and 0 ms gives 0.
    // Adding 999 before dividing could overflow near the type's maximum.
    return *error.retry_after_ms / 1000 + (*error.retry_after_ms % 1000 != 0 ? 1 : 0);
}

std::string render_provider_error(const kernel::provider::ProviderError& error) {
    // An empty code counts as no code, so it renders as None and not as Some of an empty string.
    const std::optional<std::string> code = error.code.empty() ? std::nullopt : std::optional<std::string>(error.code);
    std::string out = "ProviderError { retryable: ";
    out += error.retryable ? "true" : "false";
    out += ", message: " + debug_quoted(error.message);
    out += ", http_status: " + rendered_optional_field(error.http_status);
    out += ", code: " + rendered_optional_field(code);
    out += ", retry_after_secs: " + rendered_optional_field(retry_after_secs(error));
    out += " }";
    return out;
}

bool code_marks_final(std::string_view code) {
    if (code.empty()) return false;
    const std::string lowered = text::ascii_lower(code);
    // A substring match, so "insufficient_quota" is caught by "quota" and
    // "context_length_exceeded" by "context".
    for (std::string_view word : kFinalCodeWords)
        if (lowered.find(word) != std::string::npos) return true;
    return false;
}

bool is_retryable_evaluator_error(const kernel::provider::ProviderError& error) {
    if (!error.retryable) return false;
    // Without a status, the provider's flag and the code decide alone.
    if (error.http_status) {
        const std::uint16_t status = *error.http_status;
        // 503 passes, 404 does not. For 429 only the presence of a wait counts, so a wait of 0 ms
        // passes as well.
        const bool transient = status == 408 || (status >= 500 && status <= 599) ||
                               (status == 429 && error.retry_after_ms.has_value());
        if (!transient) return false;
    }
    return !code_marks_final(error.code);
}

EvaluatorVerdict verdict_from_provider_error(const kernel::provider::ProviderError& error) {
    std::string message = "evaluator provider error: " + render_provider_error(error);
    if (is_retryable_evaluator_error(error)) return EvaluatorVerdict::retryable(retry_after_secs(error), std::move(message));
    return EvaluatorVerdict::error(std::move(message));
}

}  // namespace quorvel::coding::runtime::controllers
