// The `rate-limit-coding` row: waits out or gives up an HTTP 429, deciding from the gateway's
// usage windows when the provider is the gateway and by the engine's default otherwise. It serves
// the base tree's `llm-rate-limit` entry.
#pragma once

#include <cstdint>
#include <memory>

#include "base/clock.hpp"
#include "coding/host_rows/usage_windows.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::host_rows {

// Waits per request before the next 429 is given up.
inline constexpr std::uint32_t kRateLimitMaxWaits = 5;

// `usage` may be null (no gateway account): every 429 is then the engine's to decide. Waits
// sleep on `clock`.
std::shared_ptr<plexus::Plugin> rate_limit_coding_row(std::shared_ptr<UsageWindowSource> usage,
                                                      Clock& clock = system_clock());

}  // namespace quorvel::coding::host_rows
