// The model gateway's check of a signed request, written apart from the client's signer.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "peers/scripted_model_server.hpp"

namespace quorvel::test_peers {

// Why the gateway refuses the request; nothing when its signature holds. A good nonce is added
// to `seen`, so a replayed request is refused.
std::optional<std::string> gateway_refusal(const RecordedRequest& request, const std::string& key,
                                           std::set<std::string>& seen);

}  // namespace quorvel::test_peers
