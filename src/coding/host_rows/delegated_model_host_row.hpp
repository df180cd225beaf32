// The `llm-delegated-host` row: the model delegated agents run on, filled into `llm-delegated`.
#pragma once

#include <memory>

#include "capabilities/provider/provider.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::host_rows {

// `model` is the runtime's wrapper that bills delegated usage apart from the conversation's own.
std::shared_ptr<plexus::Plugin> llm_delegated_host_row(capabilities::provider::ProviderPtr model);

}  // namespace quorvel::coding::host_rows
