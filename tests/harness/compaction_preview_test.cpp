// The message-size estimate and the log as it reads with a compaction applied.
#include "harness/plugins/compaction_preview.hpp"

#include <gtest/gtest.h>

#include "kernel/message_assembly.hpp"

namespace quorvel::harness {
namespace {

namespace sev = kernel::session::ev;

// Checks a byte count of messages and the log that results from applying a compaction. The
// estimate adds up the text, ids, reasoning and tool-call fields and leaves out images, reasoning
// blocks and metadata. The log part takes a log and a set of compaction facts and appends a record
// for the rewrites and one for the compacted range, numbered on from the last record.
TEST(EstimateMessageBytes, CountsTextsIdsReasoningAndCallsOnly) {
    kernel::Message call;
    call.role = kernel::Role::Assistant;
    call.text = "abc";
    call.tool_calls.push_back(kernel::ToolCall{"id", "nm", "{}"});
    kernel::Message answered;
    answered.role = kernel::Role::Tool;
    answered.text = "é";  // two bytes
    answered.tool_call_id = "id";
    answered.reasoning = "why";
    answered.images.push_back(kernel::ImageContent{"image/png", "AAAA"});
    answered.reasoning_blocks.push_back(kernel::ReasoningBlock{"hidden", std::nullopt, std::nullopt});
    answered.meta.emplace();
    answered.meta->finish_reason = "stop";

    const struct {
        const char* name;
        std::vector<kernel::Message> messages;
        std::uint64_t bytes;
    } cases[] = {
        {"empty", {}, 0},
        {"text and one call of two-byte fields", {call}, 9},
        {"id and reasoning count, images, blocks and meta do not", {answered}, 7},
        {"summed", {call, answered}, 16},
    };
    for (const auto& c : cases) EXPECT_EQ(estimate_message_bytes(c.messages), c.bytes) << c.name;
}

// The last number is 41, so the first appended record must be 42.
std::vector<LogRecord> log_ending_at_41() {
    return {LogRecord{sev::UserMessage{}, 40, 1000}, LogRecord{sev::TurnEnd{}, 41, 2000}};
}

TEST(LogWithCompaction, AppendsTheRewriteThenTheCompactionNumberedOn) {
    CompactionFacts facts;
    facts.summary = "the summary";
    facts.rewrites = {kernel::session::RewrittenText{12, "[bash ok: 1 lines, first: x]"}};
    facts.through = 30;
    facts.from = 5;
    // The note must not show up in the result, so the expected log has exactly two added records.
    facts.degradation_note = "only the caller commits notices";

    const std::vector<LogRecord> out = log_with_compaction(log_ending_at_41(), facts);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[1], log_ending_at_41()[1]);
    EXPECT_EQ(out[2], (LogRecord{sev::MessagesRewritten{0, facts.rewrites}, 42, 0}));
    // The rewrite took 42, so the compaction gets 43. It carries both ends of the range, 5 and 30,
    // and the summary.
    EXPECT_EQ(out[3], (LogRecord{sev::Compacted{0, 30, "the summary", 5}, 43, 0}));
}

TEST(LogWithCompaction, EachPartOnlyWhenPresent) {
    CompactionFacts nothing;
    EXPECT_EQ(log_with_compaction(log_ending_at_41(), nothing), log_ending_at_41());

    CompactionFacts range_only;
    range_only.through = 2;
    const auto compacted = log_with_compaction(log_ending_at_41(), range_only);
    ASSERT_EQ(compacted.size(), 3u);
    // With no rewrites there is no gap in the numbering: the compaction itself takes 42.
    EXPECT_EQ(compacted[2].seq, 42u);
    EXPECT_TRUE(std::holds_alternative<sev::Compacted>(compacted[2].event));

    CompactionFacts rewrites_only;
    rewrites_only.rewrites = {kernel::session::RewrittenText{1, "short"}};
    const auto fresh = log_with_compaction({}, rewrites_only);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].seq, 1u) << "numbering starts at 1 on an empty log";
}

}  // namespace
}  // namespace quorvel::harness
