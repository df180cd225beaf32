// Keeping API keys inside the runtime: the configuration it hands out carries none, and a
// configuration handed back without a key keeps the running one's key for the same account.
#pragma once

#include "coding/runtime/runtime_limits.hpp"

namespace quorvel::coding::runtime {

// A copy with every API key cleared (the model's, web search's and the configuration file's
// catalogue) and without the shared services, whose records hold keys of their own.
RuntimeConfig without_secrets(const RuntimeConfig& config);

// Fills each key `next` leaves empty from `running`, only where both name the same account at the
// same address: the model's account, a catalogue entry of the same name, the same web search
// provider. A key is never carried to another account or host.
void keep_running_secrets(const RuntimeConfig& running, RuntimeConfig& next);

}  // namespace quorvel::coding::runtime
