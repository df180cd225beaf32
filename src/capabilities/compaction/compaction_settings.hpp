// The history compaction service: anchored summaries, the fast fallback and the three strategies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "capabilities/provider/provider.hpp"
#include "kernel/compactor.hpp"

namespace quorvel::capabilities::compaction {

inline constexpr std::string_view kCompactionTarget = "quorvel_capabilities::compaction";
inline constexpr float kTriggerRatio = 0.78f;
inline constexpr std::chrono::seconds kSummaryTimeout{180};

inline constexpr std::string_view kTimeoutNotice =
    "[系统] 本次上下文压缩的 AI 摘要超时（模型可能在大上下文下长时间推理），已改用快速压缩：对话全部保留，"
    "仅折叠了较大的工具输出。如需更彻底的压缩，可稍后手动压缩（/compact），或切换更快的模型。";
inline constexpr std::string_view kFailureNotice =
    "[系统] 本次 AI 摘要失败或未返回有效内容，已保留对话，仅精简较大的工具输出。可稍后重试 /compact "
    "或检查模型访问权限。";

// Built by the coding host; a value type, each compaction stands alone.
class CompactionSettings final : public kernel::Compactor {
public:
    // Tail budget of the fast fallback; computed from the window when unset.
    std::optional<std::uint64_t> fallback_keep_budget;
    // The fast fallback never digests `read_file` results.
    bool protect_read_file = false;
    // The configured `token_limit` of the compaction configuration.
    std::optional<std::uint32_t> token_limit;
    // The model that writes summaries; without it no summary is attempted.
    provider::ProviderPtr utility_model;
    // Bounds the summary request; tests inject a manual one.
    Clock* clock = &system_clock();

    std::uint8_t tier(const kernel::CompactionState& state) const override;
    boost::asio::awaitable<std::optional<kernel::message::CompactionPlan>> compact(
        const kernel::CompactionState& state) override;

    boost::asio::awaitable<kernel::message::CompactionPlan> compact(kernel::CompactionRequest request) override;
    bool would_summarize(const kernel::CompactionRequest& request) const override;

    // The keep budget for this request's window.
    std::uint64_t keep_budget_for(const kernel::CompactionRequest& request) const;
    // Whether the `Automatic` threshold is met and summarising the range would bring use under target.
    bool automatic_trigger_met(const kernel::CompactionRequest& request) const;
};

// Digests of large tool outputs before the kept tail; replacements only.
kernel::message::CompactionPlan fast_fallback(const CompactionSettings& settings,
                                              const kernel::CompactionRequest& request);

}  // namespace quorvel::capabilities::compaction
