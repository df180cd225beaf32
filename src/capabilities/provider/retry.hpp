// Opening a provider request: header timeout, overall budget, retries, pool rebuilds, TLS 1.2 fall-back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>

#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "capabilities/provider/gateway_auth.hpp"
#include "capabilities/provider/http_client_holder.hpp"
#include "config/redact.hpp"
#include "kernel/recovery_budget.hpp"

namespace quorvel::capabilities::provider {

struct RetryPolicy {
    std::chrono::milliseconds base_delay{500};
    std::chrono::milliseconds max_delay{8000};
    std::uint32_t max_attempts = 3;

    // The model's retry_max_attempts (absent: 3); 0 is refused.
    static std::variant<RetryPolicy, std::string> from_config(std::optional<std::uint32_t> retry_max_attempts);
    bool operator==(const RetryPolicy&) const = default;
};

// With a caller's recovery budget the opening makes a single attempt.
RetryPolicy effective_retry_policy(const RetryPolicy& policy, bool has_recovery_budget);

// Request bodies to the platform's model gateway (build::kModelGatewayHost) are capped.
inline constexpr std::size_t kGatewayBodyLimit = 20'000'000;

// Serializes the body, refusing bodies over the gateway limit for the maker's gateway.
std::variant<std::string, ProviderError> serialize_request_body(std::string_view url, const nlohmann::ordered_json& body);

// Adds a back end's own headers to every attempt, after the credentials and before the custom
// headers; it may also replace the bearer scheme (remove "authorization", add its key header).
using HeaderDecorator = std::function<void(HeaderList& headers)>;
// A back end's reading of a refused request (status, redacted body); nothing keeps the common one.
using StatusClassifier = std::function<std::optional<ProviderError>(std::uint16_t status, std::string_view body)>;

struct OpenRequest {
    std::chrono::milliseconds header_timeout{90'000};
    std::shared_ptr<HttpClientHolder> client;
    std::string url;
    std::string body;
    std::shared_ptr<GatewayAuth> gateway_auth;
    std::string api_key;
    std::string session_id;
    RetryPolicy policy;
    std::optional<kernel::RecoveryBudget> recovery_budget;  // the caller's shared budget
    bool caller_handles_rate_limit = false;
    HeaderList custom_headers;  // the provider's custom header table
    HeaderDecorator decorate_headers;
    StatusClassifier classify_status;
    Clock* clock = nullptr;     // system_clock() when null; backoff sleeps go through it
    // Ends the opening (and aborts its transfer) when cancelled; so does cancelling the awaiting task.
    std::optional<CancelToken> cancel;
    const EnvSnapshot* env = nullptr;  // process_env() when null
    // The request's id; its records then carry the provider_request span fields.
    std::optional<std::uint64_t> request_id;
};

struct OpenResponse {
    std::unique_ptr<HttpTransfer> transfer;
    std::uint16_t status = 0;
    HeaderList headers;
    config::SecretSet secrets;  // what the response's messages must not show, signed tokens included
};

// Opens the request: the response once its headers are in, or the failure. Cancelling the awaiting
// task (or the request's token) ends it at once: no further attempt is sent.
async::Task<std::variant<OpenResponse, ProviderError>> open_with_retry(const OpenRequest& request);

// The values a request's messages and logs must never show: its API key and custom header values.
config::SecretSet request_secrets(const OpenRequest& request);

// The error of an opening or stream ended by its cancel token.
ProviderError cancelled_error();

// The process-wide id sent to the session-keyed outside gateway when there is no session id.
const std::string& fallback_session_id();

}  // namespace quorvel::capabilities::provider

namespace quorvel::capabilities::provider::retry {

std::chrono::milliseconds backoff_delay(std::uint32_t attempt, const RetryPolicy& policy, Clock::WallTime now);
// A server's wait beyond this is as good as never, and a larger one would overflow the clock.
inline constexpr std::chrono::hours kMaxRetryAfter{24 * 365};
// The delay a Retry-After header asks for (seconds or an HTTP date), at most kMaxRetryAfter.
std::optional<std::chrono::milliseconds> parse_retry_after(const HeaderList& headers, Clock::WallTime now);
bool is_retryable_status(std::uint16_t status);
bool status_retry_allowed(std::uint16_t status, bool caller_handles_rate_limit);
ProviderError auth_expired_error();

}  // namespace quorvel::capabilities::provider::retry
