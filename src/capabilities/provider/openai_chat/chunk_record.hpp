// The record of one chat-completion chunk, and the streaming reader that fills it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/provider/stream_event.hpp"

namespace quorvel::capabilities::provider::openai_compat::chunk {

struct ToolFragment {
    std::optional<std::uint64_t> index;
    std::string id;
    std::string name;
    std::string arguments;
};

struct Chunk {
    std::string id;
    std::string model;
    bool has_choice = false;
    std::string content;
    std::string reasoning_content;
    std::string reasoning;
    std::optional<std::vector<ToolFragment>> tool_calls;
    std::string finish_reason;
    std::optional<kernel::TokenUsage> usage;
    std::optional<nlohmann::ordered_json> error;
};

// The raw usage fields of a chunk, combined by the parser.
struct UsageFields {
    std::optional<std::uint32_t> prompt, completion, hit, miss, cached, detail_cached;
};
kernel::TokenUsage combine_usage(const UsageFields& f);

enum class ReadResult { read, malformed, needs_tree };

// Reads one payload without building a JSON tree, with the rules of the tree reader: a repeated
// key, a wrong type, nesting over the limit or trailing text make it malformed. A chunk carrying an
// error object answers needs_tree (the error is read as a whole value).
ReadResult read_streaming(std::string_view payload, Chunk& out);

}  // namespace quorvel::capabilities::provider::openai_compat::chunk
