// What a history compaction covers: digests of large tool results, the summary plan of older turns
// and the summary written without a model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/compaction.hpp"
#include "kernel/session/event.hpp"

namespace quorvel::harness::compaction {

// Older turns and what a summary of them must carry.
struct SummaryPlan {
    std::vector<std::string> carried;  // earlier summaries to fold in, oldest first
    std::vector<std::string> asked;    // the person's requests, each cut to 200 characters
    std::vector<std::string> tools;    // tool names, byte order, no duplicates
    std::uint64_t through = 0;         // the last sequence number the summary stands for

    bool operator==(const SummaryPlan&) const = default;
};

inline constexpr std::size_t kDigestAboveBytes = 500;
inline constexpr std::size_t kAskedChars = 200;
inline constexpr std::size_t kAskedLines = 40;

inline constexpr std::string_view kSummaryHeader =
    "=== EARLIER IN THIS SESSION ===\nThese turns were compacted. What was asked:\n";
inline constexpr std::string_view kSummaryFooter =
    "Ask again for any detail you need from before this point rather than assuming it.\n";

// Rewrites of the conversation's tool results longer than 500 bytes that no earlier rewrite
// touched, each the result's one-line digest; only an overflow asks for them.
std::vector<kernel::session::RewrittenText> plan_digests(const std::vector<LogRecord>& log);
std::vector<kernel::session::RewrittenText> plan_digests(const Agent& agent, const CompactionRequest& request);

// The plan for the turns before the last `keep_turns` of `current_turn`; none when there is
// nothing new to summarise.
std::optional<SummaryPlan> plan_summary(const std::vector<LogRecord>& log, std::uint64_t current_turn,
                                        std::uint64_t keep_turns);
std::optional<SummaryPlan> plan_summary(const Agent& agent, std::uint64_t keep_turns);

// The summary a provider writes without a model; an earlier one among the carried texts is
// unpacked and merged, so summaries never nest.
std::string model_free_summary(const SummaryPlan& plan);

// The notes the utility model is asked to turn into a handover note.
std::string summary_notes(const SummaryPlan& plan);

// What the turns a compaction replaces held that its summary must not lose.
struct AnchorMaterial {
    std::vector<std::string> asked;  // the person's own messages, in order
    std::vector<std::string> notes;  // synthetic notes, earlier anchors left out
    std::vector<std::string> tools;  // names of the tools called
};
// The summary message of a compaction: the model's anchored summary (or the anchor marker alone),
// then the person's requests (each cut to 200 characters, the last 40), the notes and the tools.
std::string build_anchor(const std::optional<std::string>& summary, const AnchorMaterial& material);

}  // namespace quorvel::harness::compaction
