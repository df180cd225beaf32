// The [telemetry] section: the persistent opt-out and the upload endpoint.
#pragma once

#include <optional>
#include <string>

namespace quorvel::config {

struct TelemetryConfig {
    std::optional<bool> enabled;  // unset behaves as true
    std::optional<std::string> endpoint;

    bool operator==(const TelemetryConfig&) const = default;
};

}  // namespace quorvel::config
