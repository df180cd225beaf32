// The state of one chat-completions event stream: line framing, chunk records, tool-call slots.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/provider/dialect.hpp"
#include "capabilities/provider/line_framer.hpp"
#include "capabilities/provider/reasoning_split.hpp"
#include "kernel/provider/stream_event.hpp"

namespace quorvel::capabilities::provider::openai_compat {

using StreamEvent = kernel::provider::StreamEvent;
using Events = std::vector<StreamEvent>;

class SseChunkParser final : public DialectParser {
public:
    static constexpr std::size_t kMaxToolSlots = 256;
    static constexpr std::size_t kMaxToolFragments = 20'000;
    static constexpr std::size_t kPreambleLimit = 2'000;

    struct Context {
        // Shared with the provider: the service names its reasoning field `reasoning`.
        std::shared_ptr<std::atomic<bool>> reasoning_field_is_plain;
        std::string request_url;
        std::string content_type;  // of the response; empty when it had none
        std::uint64_t request_id = 0;
    };

    explicit SseChunkParser(Context context);

    // Body bytes as they arrive, framed by the shared line framer (the wire stream frames on its
    // own and calls feed_line); a line over the cap fails the stream.
    void feed_bytes(std::string_view bytes, Events& out);
    // One line without its line break.
    void feed_line(std::string_view line, Events& out) override;
    // "[DONE]" or a normal end of the body.
    void finish(Events& out);
    // The body ended: finishes, or reports the stream as interrupted.
    void end_of_body(Events& out) override;
    void fail(std::string code, std::string message, Events& out) override;

    bool finished() const override { return finished_; }
    bool finish_seen() const override { return finish_seen_; }
    bool data_seen() const { return data_seen_; }

private:
    struct Slot {
        std::string id;
        std::string name;
        std::string arguments;
    };

    void add_preamble(std::string_view line);
    void not_an_event_stream(Events& out);
    void emit_tool_calls(Events& out);
    void pending_usage_out(Events& out);

    Context context_;
    LineFramer framer_;
    std::string preamble_;
    std::size_t preamble_chars_ = 0;
    std::vector<Slot> slots_;
    std::size_t current_slot_ = 0;
    std::size_t fragments_ = 0;
    ThinkTagSplitter splitter_;
    std::optional<kernel::TokenUsage> pending_usage_;
    bool data_seen_ = false;
    bool truncated_ = false;
    bool finished_ = false;
    bool id_reported_ = false;
    bool model_reported_ = false;
    bool finish_seen_ = false;
};

// The catalogue texts of a body that is no event stream, in the interface language.
std::string upstream_error_body_text(std::string_view error_text, std::string_view url_shown);
std::string not_an_event_stream_text(std::string_view url_shown, std::string_view content_type,
                                     std::string_view beginning, std::optional<std::string_view> hint);

}  // namespace quorvel::capabilities::provider::openai_compat
