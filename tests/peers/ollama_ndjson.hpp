// Ollama chat answer lines shaped like the real server's, for the scripted model server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peers/scripted_model_server.hpp"

namespace quorvel::test_peers::ollama_ndjson {

// One answer line with message content (and optional thinking), not done.
std::string content(const std::string& text, const std::string& thinking = "");
// One line carrying tool calls given as raw JSON function objects, e.g. {"name":"f","arguments":{}}.
std::string tool_calls(const std::vector<std::string>& functions);
// The final line: done true with a reason and counts.
std::string done(const std::string& reason, std::uint64_t prompt_eval_count, std::uint64_t eval_count);
std::string error(const std::string& message);

// Text, then a tool call whose arguments {"command":"ls -la"} come in one line, then done.
std::vector<std::string> tool_turn_transcript();

// An NDJSON reply of these lines, each flushed on its own.
ScriptedReply reply(std::vector<std::string> lines);

}  // namespace quorvel::test_peers::ollama_ndjson
