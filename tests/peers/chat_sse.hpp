// Chat-completions event-stream pieces shaped like the real service's, for the scripted server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peers/scripted_model_server.hpp"

namespace quorvel::test_peers::chat_sse {

// One event: "data: " + payload + blank line.
std::string data(const std::string& payload);
std::string content(const std::string& text, const std::string& model = "test-model");
std::string reasoning_content(const std::string& text);
// One tool-call fragment; an absent index/id/name is left out of the chunk.
std::string tool_fragment(std::optional<std::uint64_t> index, std::optional<std::string> id,
                          std::optional<std::string> name, const std::string& arguments);
std::string finish(const std::string& reason);
// A usage chunk with an empty `choices` list, as sent after the finish chunk.
std::string usage(std::uint32_t prompt, std::uint32_t completion, std::uint32_t cached);
std::string error_object(const std::string& message, const std::string& code);
std::string done();
std::string keep_alive();

// Two tool calls whose arguments arrive a few bytes per chunk, then finish, usage and [DONE].
std::vector<std::string> tool_calls_transcript();
// The same pieces with every "\n" as "\r\n".
std::vector<std::string> with_crlf(std::vector<std::string> pieces);

// A reply of these pieces, each flushed on its own.
ScriptedReply reply(std::vector<std::string> pieces);

}  // namespace quorvel::test_peers::chat_sse
