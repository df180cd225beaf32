// A digest of the whole configuration, for telling whether it changed.
#pragma once

#include <string>

#include "base/result.hpp"
#include "config/config.hpp"

namespace quorvel::config {

// 64 lower-case hex digits of SHA-256 over the configuration's JSON view: equal configurations
// give equal fingerprints, and the view itself (keys included) never leaves this component.
// Fails only on a path that is not UTF-8: "path contains invalid UTF-8 characters".
Result<std::string> config_fingerprint(const Config& config);

}  // namespace quorvel::config
