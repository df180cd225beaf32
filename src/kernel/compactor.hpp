// The compactor an engine calls when the conversation nears its context window, and the no-op one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/message.hpp"
#include "kernel/message_list.hpp"

namespace quorvel::kernel {

// What a compactor sees: the conversation and how full the context window is.
struct CompactionState {
    const std::vector<Message>& conversation;
    std::uint64_t context_window = 0;
    std::uint64_t used_tokens = 0;
    double ratio = 0.0;
};

// A caller-chosen way to shrink the history; `OverflowSummary` after the model refused an
// oversized request.
enum class CompactionStrategy : std::uint8_t { Digest = 0, Truncate = 1, OverflowSummary = 2 };

// Why compaction runs: the threshold decides (`Automatic`), the person asked (`Manual`, with
// words to focus on), or a caller picked a strategy.
struct CompactionTrigger {
    enum class Kind : std::uint8_t { Automatic = 0, Manual = 1, Strategy = 2 };
    Kind kind = Kind::Automatic;
    std::optional<std::string> focus;                         // Manual only
    CompactionStrategy strategy = CompactionStrategy::Digest;  // Strategy only

    static CompactionTrigger automatic() { return {}; }
    static CompactionTrigger manual(std::optional<std::string> focus) {
        CompactionTrigger t;
        t.kind = Kind::Manual;
        t.focus = std::move(focus);
        return t;
    }
    static CompactionTrigger with_strategy(CompactionStrategy strategy) {
        CompactionTrigger t;
        t.kind = Kind::Strategy;
        t.strategy = strategy;
        return t;
    }
    bool operator==(const CompactionTrigger&) const = default;
};

struct CompactionRequest {
    CompactionTrigger trigger;
    std::vector<Message> messages;  // the conversation as sent to the model
    std::size_t start = 0;          // earlier messages are pinned
    std::uint32_t context_window = 0;
    std::uint32_t used_tokens = 0;  // prompt tokens of the last request
    float utilization = 0.0f;       // see context_utilization
};

// used ÷ window; 0 for a window of 0, so no non-finite ratio reaches a stored record.
float context_utilization(std::uint32_t used_tokens, std::uint32_t context_window);

class Compactor {
public:
    virtual ~Compactor() = default;
    // 0: no compaction level reached; 1: compact.
    virtual std::uint8_t tier(const CompactionState& state) const = 0;
    // The plan the engine turns into a candidate; none when nothing could be compacted.
    virtual boost::asio::awaitable<std::optional<message::CompactionPlan>> compact(const CompactionState& state) = 0;

    // The plan for one request. Never fails: every problem ends in a plan, possibly empty, whose
    // `notice` tells the person what was done instead.
    virtual boost::asio::awaitable<message::CompactionPlan> compact(CompactionRequest request) = 0;
    // Whether `compact` would ask a model for a summary over a non-empty range.
    virtual bool would_summarize(const CompactionRequest& request) const = 0;
};

// Never asks for compaction and answers an empty plan at once.
class NoopCompactor final : public Compactor {
public:
    std::uint8_t tier(const CompactionState&) const override { return 0; }
    boost::asio::awaitable<std::optional<message::CompactionPlan>> compact(const CompactionState& state) override;
    boost::asio::awaitable<message::CompactionPlan> compact(CompactionRequest request) override;
    bool would_summarize(const CompactionRequest&) const override { return false; }
};

}  // namespace quorvel::kernel
