// The state of one Ollama chat answer: one JSON object per line, think tags, numbered tool calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "capabilities/provider/dialect.hpp"
#include "capabilities/provider/reasoning_split.hpp"

namespace quorvel::capabilities::provider::ollama {

inline constexpr std::string_view kStreamInterruptedMessage =
    "模型响应流在完成前结束（缺少 done），已保留收到的内容。"
    "(The model's response stream ended before it was done; what arrived was kept.)";

class StreamParser final : public DialectParser {
public:
    void feed_line(std::string_view line, Events& out) override;
    void end_of_body(Events& out) override;
    void fail(std::string code, std::string message, Events& out) override;
    bool finished() const override { return finished_; }
    // A dropped connection is never a normal end of an Ollama answer.
    bool finish_seen() const override { return false; }

private:
    void flush_splitter(Events& out);

    ThinkTagSplitter splitter_;
    std::uint32_t calls_ = 0;
    bool finished_ = false;
};

}  // namespace quorvel::capabilities::provider::ollama
