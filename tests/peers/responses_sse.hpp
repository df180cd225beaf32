// Responses API event-stream pieces shaped like the real service's, for the scripted model server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peers/scripted_model_server.hpp"

namespace quorvel::test_peers::responses_sse {

// One event: "event: <type>" + "data: <payload>" + blank line.
std::string event(const std::string& type, const std::string& payload);
std::string created(const std::string& id, const std::string& model);
std::string in_progress(const std::string& id);
std::string reasoning_item(std::uint64_t output_index, const std::string& item_id);
std::string reasoning_delta(std::uint64_t output_index, const std::string& item_id, const std::string& text);
std::string message_item(std::uint64_t output_index, const std::string& item_id);
std::string text_delta(std::uint64_t output_index, const std::string& item_id, const std::string& text);
std::string message_done(std::uint64_t output_index, const std::string& item_id, const std::string& text);
// A function_call item: its own id `item_id` ("fc_…") beside the call id.
std::string call_item(std::uint64_t output_index, const std::string& item_id, const std::string& call_id,
                      const std::string& name);
std::string arguments_delta(std::uint64_t output_index, const std::string& item_id, const std::string& fragment);
std::string arguments_done(std::uint64_t output_index, const std::string& item_id, const std::string& arguments);
std::string call_done(std::uint64_t output_index, const std::string& item_id, const std::string& call_id,
                      const std::string& name, const std::string& arguments);
std::string completed(const std::string& id, std::uint64_t input, std::uint64_t output, std::uint64_t cached = 0,
                      const std::string& status = "completed");
std::string failed(const std::string& id);
std::string error(const std::string& code, const std::string& message);

// Reasoning summary, text, and a call "call_A" of `bash` whose arguments {"command":"ls -la"}
// arrive in five fragments; usage 120 in (20 cached), 45 out.
std::vector<std::string> tool_turn_transcript();
// Text "done" and a completed response.
std::vector<std::string> text_transcript(const std::string& text = "done");

ScriptedReply reply(std::vector<std::string> pieces);

}  // namespace quorvel::test_peers::responses_sse
