// The offline decision: the configured offline_mode, overridden by QUORVEL_OFFLINE.
#pragma once

#include "base/env.hpp"
#include "config/config.hpp"

namespace quorvel::config {

// `offline_mode` of the configuration ("off" without one); QUORVEL_OFFLINE, trimmed and
// lower-cased, overrides it: "1", "true", "on" give on; "0", "false", "off" give off; "auto"
// gives auto; any other value keeps the configured mode. Recording the result process-wide
// is the store's.
OfflineMode decide_offline_mode(const Config* config, const EnvSnapshot& env);

}  // namespace quorvel::config
