// The state of one Anthropic messages event stream: block slots, usage counters and the stop.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/provider/dialect.hpp"

namespace quorvel::capabilities::provider::anthropic {

// Holds the state that turns one event stream into provider events. Lines go in through feed_line,
// which gathers partial blocks in slots and keeps the usage counters; end_of_body or fail closes a
// stream that brought no final event. All three share the finished flag, so at most one Done or
// Error comes out, and a parser cannot be reused for another stream.
inline constexpr std::string_view kStreamInterruptedMessage =
    "模型响应流在完成前结束（缺少 stop_reason），已保留收到的内容。"
    "(The model's response stream ended before its stop reason; what arrived was kept.)";

class StreamParser final : public DialectParser {
public:
    // Valid block indexes are 0 to 255.
    static constexpr std::size_t kMaxBlocks = 256;

    // `label` tags the reasoning blocks; a "deepseek-messages:" label reads the DeepSeek starts.
    explicit StreamParser(std::string label);

    void feed_line(std::string_view line, Events& out) override;
    void end_of_body(Events& out) override;
    void fail(std::string code, std::string message, Events& out) override;
    bool finished() const override { return finished_; }
    // Can be true before finished(): the stop reason arrives ahead of the final event.
    bool finish_seen() const override { return stop_reason_seen_; }

private:
    struct Slot {
        std::string type, id, name, input, start_input, signature, data;
    };

    Slot* slot(std::uint64_t index);
    void message_start(const nlohmann::ordered_json& event, Events& out);
    void block_start(const nlohmann::ordered_json& event, Events& out);
    void block_delta(const nlohmann::ordered_json& event, Events& out);
    void block_stop(const nlohmann::ordered_json& event, Events& out);
    void message_delta(const nlohmann::ordered_json& event);
    void in_stream_error(const nlohmann::ordered_json& event, Events& out);
    void usage_out(Events& out) const;

    std::string label_;
    // Must stay declared after the label, from which it is initialised.
    bool deepseek_;
    std::vector<Slot> blocks_;
    std::uint32_t input_ = 0, cache_read_ = 0, cache_creation_ = 0, output_ = 0;
    bool id_sent_ = false;
    bool stop_reason_seen_ = false;
    bool truncated_ = false;
    bool finished_ = false;
};

}  // namespace quorvel::capabilities::provider::anthropic
