// The compactor an engine calls when the conversation nears its context window, and the no-op one.
#pragma once

#include <cstdint>
#include <optional>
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

class Compactor {
public:
    virtual ~Compactor() = default;
    // 0: no compaction level reached; 1: compact.
    virtual std::uint8_t tier(const CompactionState& state) const = 0;
    // The plan the engine turns into a candidate; none when nothing could be compacted.
    virtual boost::asio::awaitable<std::optional<message::CompactionPlan>> compact(const CompactionState& state) = 0;
};

// Never asks for compaction and answers an empty plan at once.
class NoopCompactor final : public Compactor {
public:
    std::uint8_t tier(const CompactionState&) const override { return 0; }
    boost::asio::awaitable<std::optional<message::CompactionPlan>> compact(const CompactionState& state) override;
};

}  // namespace quorvel::kernel
