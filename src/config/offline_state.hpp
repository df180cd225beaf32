// The process-wide offline state and note, set at start-up from the configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/env.hpp"

namespace quorvel::config {

struct Config;

enum class OfflineState : std::uint8_t {
    unset = 0,         // start-up has not decided yet: online
    off = 1,
    on = 2,            // offline
    auto_online = 3,   // auto, network not found unreachable yet
    auto_offline = 4,  // auto, network found unreachable
};

// Decides the mode from `config` (none: off) and QUORVEL_OFFLINE in `env`, stores the state
// and the trimmed note (none when blank), replacing what an earlier call stored.
void offline_mode(const Config* config, const EnvSnapshot& env);
void offline_mode(const Config* config);

OfflineState offline_state();
bool is_offline();
// In auto mode, a web request that could not be sent at all marks the network unreachable.
// Only auto_online moves; returns whether this call moved it.
bool mark_network_unreachable();
std::optional<std::string> offline_note();

}  // namespace quorvel::config
