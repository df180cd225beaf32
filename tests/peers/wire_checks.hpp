// The checks a real model service makes of a request body before it answers, so that a scripted
// reply is only given to a request the service would accept.
#pragma once

#include <optional>

#include "peers/scripted_model_server.hpp"

namespace quorvel::test_peers {

// The service's 400 answer for a body it refuses, by the path of the request; nothing when the
// body is acceptable. Chat completions and Responses: a tool result must answer a call made
// earlier in the conversation, and Responses input items carry no `id` but the service's own
// ("fc…"). Anthropic messages: a thinking block carries its signature, a redacted one its data,
// and a tool result answers a `tool_use` of the message before it.
std::optional<ScriptedReply> wire_refusal(const RecordedRequest& request);

}  // namespace quorvel::test_peers
