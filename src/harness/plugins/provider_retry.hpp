// The `llm-retry` row's decisions: which request errors are retried and after how long.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "harness/llm_reply.hpp"


namespace quorvel::harness::provider_retry {

// Transient failures only: never a context overflow, a client error or 429, an exhausted budget, a
// reply that already produced content or tool calls, or an empty reply to a nudge.
bool retryable(const LlmRequestError& error, bool nudge);

// The server's wait (at least 1 s) when given, else backoff x 2^(attempt-1) up to `cap`.
std::chrono::milliseconds delay(std::uint32_t attempt, std::optional<std::chrono::milliseconds> retry_after,
                                std::chrono::milliseconds backoff, std::chrono::milliseconds cap);

}  // namespace quorvel::harness::provider_retry
