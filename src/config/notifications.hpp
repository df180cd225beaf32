// The [notifications] section: turn-end and approval notices.
#pragma once

#include <cstdint>

namespace quorvel::config {

struct NotificationConfig {
    bool enabled = true;
    std::uint64_t min_duration_secs = 8;
    bool terminal = true;
    bool system = true;
    bool bell = true;
    bool background_only = true;

    bool operator==(const NotificationConfig&) const = default;
};

}  // namespace quorvel::config
