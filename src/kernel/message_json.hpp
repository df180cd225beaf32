// JSON forms of the conversation records, keys in the order the session files use.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "kernel/message.hpp"

namespace quorvel::kernel {

nlohmann::ordered_json to_json(Role role);
nlohmann::ordered_json to_json(const ToolCall& call);
nlohmann::ordered_json to_json(const ImageContent& image);
nlohmann::ordered_json to_json(const ReasoningBlock& block);
nlohmann::ordered_json to_json(const TokenUsage& usage);
nlohmann::ordered_json to_json(const MessageMeta& meta);
nlohmann::ordered_json to_json(const Message& message);
nlohmann::ordered_json to_json(const SessionSnapshot& snapshot);

// Readers: unknown keys are skipped; required keys and types are checked.
Result<Role> role_from_json(const nlohmann::ordered_json& value);
Result<ToolCall> tool_call_from_json(const nlohmann::ordered_json& value);
Result<ImageContent> image_from_json(const nlohmann::ordered_json& value);
Result<ReasoningBlock> reasoning_block_from_json(const nlohmann::ordered_json& value);
Result<TokenUsage> token_usage_from_json(const nlohmann::ordered_json& value);
Result<MessageMeta> message_meta_from_json(const nlohmann::ordered_json& value);
Result<Message> message_from_json(const nlohmann::ordered_json& value);
Result<SessionSnapshot> snapshot_from_json(const nlohmann::ordered_json& value);

// Compact JSON text, and strict readers of text (a key given twice fails).
std::string to_json_text(const Message& message);
std::string to_json_text(const SessionSnapshot& snapshot);
Result<Message> parse_message(std::string_view text);
Result<SessionSnapshot> parse_snapshot(std::string_view text);

}  // namespace quorvel::kernel
