// The state of one Responses event stream: named events, tool slots by output index, usage.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/provider/dialect.hpp"

namespace quorvel::capabilities::provider::responses {

inline constexpr std::string_view kStreamInterruptedMessage =
    "模型响应流在完成前结束（缺少 response.completed），已保留收到的内容。"
    "(The model's response stream ended before response.completed; what arrived was kept.)";

class StreamParser final : public DialectParser {
public:
    static constexpr std::size_t kMaxToolSlots = 4096;

    void feed_line(std::string_view line, Events& out) override;
    void end_of_body(Events& out) override;
    void fail(std::string code, std::string message, Events& out) override;
    bool finished() const override { return finished_; }
    bool finish_seen() const override { return completed_; }

    // True when a slot for `index` exists or was made; an index of kMaxToolSlots or more is refused.
    bool ensure_tool_slot(std::uint64_t index);
    // The filled slots as ToolCall events, in index order; the list is empty afterwards.
    void flush_tool_slots(Events& out);

private:
    struct Slot {
        std::string call_id, name, arguments;
    };

    void record(const std::string& name, const nlohmann::ordered_json& data, Events& out);
    void item_added(const nlohmann::ordered_json& data, Events& out);
    void item_done(const nlohmann::ordered_json& data);
    void completed(const nlohmann::ordered_json& data, Events& out);
    void in_band_error(const nlohmann::ordered_json& data, Events& out);

    std::optional<std::string> pending_event_;
    std::vector<Slot> slots_;
    std::optional<kernel::TokenUsage> pending_usage_;
    bool id_sent_ = false;
    bool model_sent_ = false;
    bool completed_ = false;
    bool finished_ = false;
};

}  // namespace quorvel::capabilities::provider::responses
