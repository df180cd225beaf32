// Whole-conversation operations: head protection, tool pairing, image folding, compaction.
#include "kernel/message_list.hpp"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

namespace quorvel::kernel::message {
namespace {

// Fields not set here keep their Message defaults; tests that need metadata, images or an origin
// assign them afterwards.
Message msg(Role role, std::string text, bool synthetic = false) {
    Message m;
    m.role = role;
    m.text = std::move(text);
    m.synthetic = synthetic;
    return m;
}

// The calls keep the order of the ids. The fixed name "grep" (4 characters) and arguments "{}" (2)
// enter the sum in the ConversationSize test, so changing them changes that expected size.
Message call(std::vector<std::string> ids) {
    Message m = msg(Role::Assistant, "");
    for (auto& id : ids) m.tool_calls.push_back({id, "grep", "{}"});
    return m;
}

Message answer(std::string id, std::string text = "ok") {
    Message m = msg(Role::Tool, std::move(text));
    m.tool_call_id = std::move(id);
    return m;
}

// Sets both the synthetic flag and the origin that marks a user message as retained. The
// compaction tests rely on such a message surviving a removed range and refusing a replacement.
Message retained(std::string text) {
    Message m = msg(Role::User, std::move(text), true);
    m.internal_origin = "explicitly_retained_user_context";
    return m;
}

// Reduces a conversation to its texts so that one comparison checks order, count and content. A
// message that carries tool calls shows up as an empty string.
std::vector<std::string> list_texts(const std::vector<Message>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.text);
    return out;
}

TEST(ProtectedHead, Table) {
    using V = std::vector<Message>;
    // The head is the leading system message plus everything up to the first real user message.
    // Synthetic notes count only when a real user message follows them: system, note, note2 gives
    // 1, while system, note, task gives 3. A lone note protects nothing.
    const std::pair<V, std::size_t> cases[] = {
        {V{}, 0},
        {V{msg(Role::System, "sys")}, 1},
        {V{msg(Role::System, "sys"), msg(Role::User, "note", true), msg(Role::User, "note2", true)}, 1},
        {V{msg(Role::User, "note", true)}, 0},
        {V{msg(Role::System, "sys"), msg(Role::User, "note", true), msg(Role::User, "task")}, 3},
        {V{msg(Role::User, "task"), msg(Role::Assistant, "a")}, 1},
    };
    for (const auto& [messages, expected] : cases) EXPECT_EQ(protected_head_len(messages), expected);
}

// An id counts as answered if a matching answer exists in the list. Here "a" is answered, "b" is
// called twice but gets one answer, and "c" gets one, so three messages grow to five. The new
// answers go at the end, in the order the ids first appear.
TEST(CloseDanglingToolCalls, AnswersEachUnansweredIdOnce) {
    std::vector<Message> ms{call({"a", "b"}), answer("a"), call({"b", "c"})};
    close_dangling_tool_calls(ms);
    ASSERT_EQ(ms.size(), 5u);
    EXPECT_EQ(ms[3].tool_call_id, "b");
    EXPECT_EQ(ms[3].text, "(interrupted before execution)");
    EXPECT_EQ(ms[3].role, Role::Tool);
    EXPECT_EQ(ms[4].tool_call_id, "c");

    // The second argument replaces the default answer text.
    std::vector<Message> cancelled{call({"x"})};
    close_dangling_tool_calls(cancelled, kCancelledAnswer);
    ASSERT_EQ(cancelled.size(), 2u);
    EXPECT_EQ(cancelled[1].text, "(cancelled)");
}

TEST(RepairToolPairing, DropsOrphansAndDuplicatesAndAnswersMissing) {
    std::vector<Message> ms{
        answer("orphan"),                // before any call: dropped
        msg(Role::User, "go"),
        call({"a", "b"}),
        answer("a", "first"),
        answer("a", "second"),           // a second answer: dropped
        answer("z"),                     // not one of this message's calls: dropped
        msg(Role::User, "next"),
        answer("b"),                     // after the group ended: dropped
    };
    // Pairing is judged within the group of answers right after a call. Four of the eight messages
    // are dropped and one is added, leaving five. The late answer to "b" does not count, so a
    // "(cancelled)" answer takes its place before "next", keeping call and answers adjacent.
    repair_tool_pairing(ms);
    EXPECT_EQ(list_texts(ms), (std::vector<std::string>{"go", "", "first", "(cancelled)", "next"}));
    EXPECT_EQ(ms[3].tool_call_id, "b");
}

TEST(FoldOldestImage, RemovesFirstImageAndNotesOnce) {
    std::vector<Message> ms{msg(Role::User, "no images"), msg(Role::User, "look"), msg(Role::User, "")};
    ms[1].images = {{"image/png", "AAAA"}, {"image/png", "BB"}};
    ms[2].images = {{"image/png", "CCCCCC"}};

    auto first = fold_oldest_image(ms);
    EXPECT_TRUE(first.removed);
    // The length is that of the stored data string, so "AAAA" gives 4; it is not a decoded byte
    // count.
    EXPECT_EQ(first.data_len, 4u);
    EXPECT_EQ(ms[1].text, "look\n[较早的图片已折叠以适应请求大小上限]");
    EXPECT_EQ(ms[1].images.size(), 1u);

    auto second = fold_oldest_image(ms);  // same message; the note is not repeated
    EXPECT_EQ(second.data_len, 2u);
    EXPECT_EQ(ms[1].text, "look\n[较早的图片已折叠以适应请求大小上限]");

    // The second message has no images left by now, so the search moves on to the third.
    fold_oldest_image(ms);  // empty text: no leading line break
    EXPECT_EQ(ms[2].text, "[较早的图片已折叠以适应请求大小上限]");

    auto none = fold_oldest_image(ms);
    EXPECT_FALSE(none.removed);
}

TEST(HistoryFromMessages, CountersFromMetadata) {
    std::vector<Message> ms{msg(Role::User, "q"), msg(Role::Assistant, "a"), msg(Role::Assistant, "b")};
    ms[1].meta = MessageMeta{};
    ms[1].meta->turn_id = 4;
    ms[1].meta->request_id = 11;
    ms[2].meta = MessageMeta{};
    ms[2].meta->turn_id = 3;
    ms[2].meta->request_id = 12;
    // Both counters are the largest values found in the metadata, taken separately: turn 4 comes
    // from the first assistant message and request 12 from the second. Taking the last message's
    // values would give turn 3.
    auto s = history_from_messages(ms);
    EXPECT_EQ(s.version, 1u);
    EXPECT_EQ(s.cache_epoch, 0u);
    EXPECT_EQ(s.turn_counter, 4u);
    EXPECT_EQ(s.request_counter, 12u);
    EXPECT_EQ(s.messages, ms);
    EXPECT_EQ(history_from_messages({msg(Role::User, "q")}).turn_counter, 0u);
}

TEST(ConversationSize, CountsTextsReasoningAndCalls) {
    Message a = call({"id1"});  // 3 + 4 + 2
    a.text = "hello";           // 5
    a.reasoning = "why";        // 3
    // Image data does not add to the size. The expected total is 23: 17 for the assistant message
    // and 6 for the answer, whose call id is counted again there.
    a.images = {{"image/png", "ignored"}};
    Message t = answer("id1", "out");  // 3 + 3
    EXPECT_EQ(conversation_size({a, t}), 5u + 3 + 3 + 4 + 2 + 3 + 3);
}

// Reply i sits at index 2 + 2i and its follow-up at 3 + 2i. The compaction tests address messages
// by these indexes; 11, for example, is follow-up 4.
std::vector<Message> sample_conversation() {
    std::vector<Message> ms;
    ms.push_back(msg(Role::System, "system prompt"));
    ms.push_back(msg(Role::User, "task"));
    for (int i = 0; i < 6; ++i) {
        ms.push_back(msg(Role::Assistant, "assistant reply number " + std::to_string(i)));
        ms.push_back(msg(Role::User, "user follow-up number " + std::to_string(i)));
    }
    return ms;  // 14 messages
}

TEST(ApplyCompaction, RemovesRangeInsertsSummaryAndTail) {
    auto ms = sample_conversation();
    // Index 12 lies after the removed range, so this metadata survives and its scaling can be
    // checked at output index 5.
    ms[12].meta = MessageMeta{};
    ms[12].meta->used_tokens = 1000;
    ms[12].meta->utilization = 0.5f;
    CompactionPlan plan;
    plan.summary = "summary";
    // The removed range is half open: indexes 2 to 9 go, and 10 is the first one kept after it.
    plan.keep_until = 2;
    plan.remove_until = 10;
    plan.tail_note = "tail";
    // Replacement indexes refer to the list before the cut. Index 11 lands at 11 - 8 + 1 = 4,
    // because eight messages leave and the summary comes in.
    plan.replacements = {{11, "replaced"}};

    auto out = apply_compaction(ms, 5, plan, 0);
    ASSERT_TRUE(out.compacted);
    ASSERT_TRUE(out.messages);
    EXPECT_EQ(list_texts(*out.messages),
              (std::vector<std::string>{"system prompt", "task", "summary", "assistant reply number 4",
                                        "replaced", "assistant reply number 5",
                                        "user follow-up number 5", "tail"}));
    EXPECT_TRUE((*out.messages)[2].synthetic);
    EXPECT_TRUE((*out.messages)[7].synthetic);
    EXPECT_EQ(out.cache_epoch, 6u);
    EXPECT_EQ(out.previous_epoch, 5u);
    // This is the net change in message count. Eight messages leave the range, but the summary and
    // the tail note come in, so 14 become 8.
    EXPECT_EQ(out.removed, 6u);
    EXPECT_EQ(out.size_before, conversation_size(ms));
    EXPECT_EQ(out.size_after, conversation_size(*out.messages));

    // Token use and utilization shrink by the same ratio as the conversation size, since the old
    // figures describe the longer list. The expectation computes in double and rounds the token
    // count to nearest.
    const auto& meta = *(*out.messages)[5].meta;
    const double r = double(out.size_after) / double(out.size_before);
    EXPECT_EQ(meta.used_tokens, static_cast<std::uint32_t>(std::llround(1000 * r)));
    EXPECT_FLOAT_EQ(meta.utilization, static_cast<float>(0.5f * r));
}

TEST(ApplyCompaction, RetainedContextOnlyDoesNotShrink) {
    std::vector<Message> ms{msg(Role::System, "s"), msg(Role::User, "task"), retained("keep me"),
                            retained("and me"), msg(Role::Assistant, "a")};
    CompactionPlan plan;
    plan.keep_until = 2;
    plan.remove_until = 4;
    // Both messages in the range are retained context, so nothing can go. The outcome then carries
    // no message list and keeps the epoch at 2.
    auto out = apply_compaction(ms, 2, plan, 0);
    EXPECT_FALSE(out.compacted);
    EXPECT_FALSE(out.messages);
    EXPECT_EQ(out.cache_epoch, 2u);
    EXPECT_EQ(out.removed, 0u);

    Conversation conv{ms, 2};
    // Committing an outcome that did not compact must leave the conversation and its epoch as they
    // were.
    commit_compaction(conv, out);
    EXPECT_EQ(conv.messages, ms);
    EXPECT_EQ(conv.cache_epoch, 2u);
}

TEST(ApplyCompaction, ReplacementsThatHaveNoEffect) {
    auto ms = sample_conversation();
    ms[3] = retained("retained");
    CompactionPlan plan;
    plan.keep_until = 6;
    plan.remove_until = 10;
    plan.replacements = {
        {1, "below floor"},       // index < floor
        {3, "retained"},          // retained user context is never rewritten
        {7, "removed"},           // inside the removed range
        {40, "out of range"},     // past the end
        {12, "kept"},             // after the range: shifted to its new place
    };
    // The floor of 2 shields indexes 0 and 1. With no summary to insert, messages after the range
    // move down by exactly four, so index 12 becomes 8.
    auto out = apply_compaction(ms, 0, plan, 2);
    ASSERT_TRUE(out.compacted);
    auto t = list_texts(*out.messages);
    EXPECT_EQ(t[1], "task");
    EXPECT_EQ(t[3], "retained");
    EXPECT_EQ(std::count(t.begin(), t.end(), "removed"), 0);
    EXPECT_EQ(t[12 - 4], "kept");
}

TEST(ApplyCompaction, FloorAndBoundsClampTheRange) {
    auto ms = sample_conversation();
    CompactionPlan plan;
    plan.keep_until = 0;
    plan.remove_until = 100;  // beyond the end
    // The start is raised from 0 to the floor 4 and the end lowered from 100 to 14, so ten
    // messages go and four stay.
    auto out = apply_compaction(ms, 0, plan, 4);  // the caller protects the first 4
    ASSERT_TRUE(out.compacted);
    EXPECT_EQ(out.messages->size(), 4u);
    EXPECT_EQ(out.removed, 10u);

    plan.keep_until = 9;
    plan.remove_until = 3;  // end before start: nothing removed
    auto none = apply_compaction(ms, 0, plan, 0);
    EXPECT_FALSE(none.compacted);
}

TEST(ApplyCompaction, RepairsPairingAcrossTheCut) {
    std::vector<Message> ms{msg(Role::System, "s"), msg(Role::User, "task"),
                            call({"c1"}), answer("c1", "a long tool output that is removed"),
                            msg(Role::User, "more")};
    CompactionPlan plan;
    plan.keep_until = 3;  // cuts between the call and its answer
    plan.remove_until = 4;
    // Removing the answer alone would leave call "c1" unpaired, so the repair puts a "(cancelled)"
    // answer in the same place. The count stays at five although compaction took place, so an
    // unchanged count does not mean nothing happened.
    auto out = apply_compaction(ms, 0, plan, 0);
    ASSERT_TRUE(out.compacted);
    ASSERT_EQ(out.messages->size(), 5u);
    EXPECT_EQ((*out.messages)[3].text, "(cancelled)");
    EXPECT_EQ((*out.messages)[3].tool_call_id, "c1");
}

TEST(ApplyCompaction, UsedTokensScaledStayInRange) {
    auto ms = sample_conversation();
    ms[13] = msg(Role::Assistant, "last");
    ms[13].meta = MessageMeta{};
    // This is the largest 32-bit unsigned value, so scaling has to go through a wider type. The
    // message stays last because the plan has no tail note.
    ms[13].meta->used_tokens = 4294967295u;
    CompactionPlan plan;
    plan.keep_until = 2;
    plan.remove_until = 12;
    auto out = apply_compaction(ms, 0, plan, 0);
    ASSERT_TRUE(out.compacted);
    auto used = out.messages->back().meta->used_tokens;
    EXPECT_LE(used, 4294967295u);
    EXPECT_GT(used, 0u);
}

}  // namespace
}  // namespace quorvel::kernel::message
