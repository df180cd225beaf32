// Anthropic messages event-stream pieces shaped like the real service's, for the scripted server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peers/scripted_model_server.hpp"

namespace quorvel::test_peers::anthropic_sse {

// One event: "event: <type>" + "data: <payload>" + blank line.
std::string event(const std::string& type, const std::string& payload);
std::string message_start(const std::string& id, std::uint64_t input, std::uint64_t cache_read = 0,
                          std::uint64_t cache_creation = 0);
std::string ping();
std::string text_start(std::uint64_t index);
std::string text_delta(std::uint64_t index, const std::string& text);
std::string thinking_start(std::uint64_t index);
std::string thinking_delta(std::uint64_t index, const std::string& text);
std::string signature_delta(std::uint64_t index, const std::string& signature);
std::string redacted_thinking(std::uint64_t index, const std::string& data);  // start only; stop separately
std::string tool_start(std::uint64_t index, const std::string& id, const std::string& name);
std::string input_delta(std::uint64_t index, const std::string& partial_json);
std::string block_stop(std::uint64_t index);
std::string message_delta(const std::string& stop_reason, std::uint64_t output_tokens);
std::string message_stop();
std::string error(const std::string& type, const std::string& message);

// A thinking block with a signature, a redacted block, text, and a tool call whose arguments
// {"command":"ls -la"} arrive in five fragments; stop reason "tool_use"; usage 100+20+5 in, 50 out.
std::vector<std::string> tool_turn_transcript();
// Text "done" and stop reason "end_turn".
std::vector<std::string> text_transcript(const std::string& text = "done");

ScriptedReply reply(std::vector<std::string> pieces);

}  // namespace quorvel::test_peers::anthropic_sse
