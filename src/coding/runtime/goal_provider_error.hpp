// How a model request failure that ended a goal turn reads for the goal's automatic recovery.
#pragma once

#include <cstdint>
#include <optional>

#include "kernel/provider/stream_event.hpp"

namespace quorvel::coding::runtime {

// The classes of the last provider failure of a turn.
inline constexpr std::uint8_t kProviderFailureFinal = 0;
inline constexpr std::uint8_t kProviderFailureTransient = 1;
inline constexpr std::uint8_t kNoProviderFailure = 2;

struct ProviderFailureClass {
    std::uint8_t value = kNoProviderFailure;
    // The server's wait in whole seconds, rounded up.
    std::optional<std::uint64_t> retry_after_secs;

    bool operator==(const ProviderFailureClass&) const = default;
};

namespace goal {

// Transient when a later attempt can cure it: marked retryable, with status 408, 429 or 5xx or
// none at all (the transport failed), and no code or message that speaks of quota, billing, auth,
// permission, policy, context or a missing model. Final otherwise.
ProviderFailureClass classify_provider_error(const kernel::provider::ProviderError& error);

}  // namespace goal

}  // namespace quorvel::coding::runtime
