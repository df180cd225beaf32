// Tests of the think-tag splitter, the reasoning history setting and the DeepSeek V4 test.
#include "capabilities/provider/reasoning_split.hpp"

#include <gtest/gtest.h>

namespace quorvel::capabilities::provider {
namespace {

// Feeds fragments; returns "V[..]" / "R[..]" per non-empty part, in order, then the flush.
std::string run(const std::vector<std::string>& fragments) {
    ThinkTagSplitter s;
    std::string out;
    // Each call ends with a bar even if both parts are empty, so the bars number the fragments
    // plus one and the last segment is the flush. A fragment "<thi" that is held back shows as a
    // lone bar.
    auto put = [&](const SplitText& t) {
        // Visible text is written first whatever its place in the input, which is why "
        // <think>x</think>y" reads V[  y]R[x].
        if (!t.visible.empty()) out += "V[" + t.visible + "]";
        if (!t.reasoning.empty()) out += "R[" + t.reasoning + "]";
        out += "|";
    };
    for (const auto& f : fragments) put(s.feed(f));
    put(s.flush());
    return out;
}

TEST(ThinkTagSplitter, SplitsLeadingThinkBlocks) {
    // Only leading blocks count, though whitespace may stand before and between them. A partial
    // tag left at the end is flushed to the side it was found on: "</thi" to reasoning, "<thi" to
    // visible. After "a" has come out, even a lone "<" is no longer held back.
    struct Case {
        std::vector<std::string> fragments;
        std::string want;
    } cases[] = {
        {{"<thi", "nk>abc</th", "ink>Hello"}, "|R[abc]|V[Hello]||"},
        {{"  <think>x</think>y"}, "V[  y]R[x]||"},
        {{"Answer: <think>no</think>"}, "V[Answer: <think>no</think>]||"},
        {{"<think>never closed", " still"}, "R[never closed]|R[ still]||"},
        {{"<think1>x"}, "V[<think1>x]||"},
        {{"<THINK>a</THINK>b"}, "V[b]R[a]||"},
        {{"<think>a</think>b"}, "V[b]R[a]||"},
        {{"<thinking>a</thinking>b"}, "V[b]R[a]||"},
        {{"<think class=\"x\">a</think>\n<think>b</think>c"}, "V[\nc]R[ab]||"},
        {{"<think/>x"}, "V[<think/>x]||"},
        {{"<think>a</thi"}, "R[a]|R[</thi]|"},
        {{"<thi"}, "|V[<thi]|"},
        {{"  ", "<think>r</think>", "v"}, "V[  ]|R[r]|V[v]||"},
        {{"a<", "think>b"}, "V[a]|V[<think>b]||"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.fragments), c.want) << c.fragments[0];
}

TEST(ThinkTagSplitter, SplitAtEveryByteGivesTheSameSides) {
    const std::string text = " <think>step one</think>The answer <think>not a tag</think>";
    // The bound is inclusive, so the first and last cuts also feed an empty fragment.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        ThinkTagSplitter s;
        std::string visible, reasoning;
        for (const auto& f : {text.substr(0, cut), text.substr(cut)}) {
            auto t = s.feed(f);
            visible += t.visible;
            reasoning += t.reasoning;
        }
        // Without the flush, a tail still held in the buffer would be missing from the sums.
        auto t = s.flush();
        visible += t.visible;
        reasoning += t.reasoning;
        EXPECT_EQ(reasoning, "step one") << cut;
        EXPECT_EQ(visible, " The answer <think>not a tag</think>") << cut;
    }
}

TEST(ThinkTagSplitter, AnUnfinishedTagBeyondTheLimitIsReleased) {
    ThinkTagSplitter s;
    // Six bytes of "<think" plus the limit in spaces exceed the buffer without ever closing the
    // tag.
    auto t = s.feed("<think" + std::string(ThinkTagSplitter::kBufferLimit, ' '));
    EXPECT_EQ(t.visible.size(), ThinkTagSplitter::kBufferLimit + 6);
    // Giving up is permanent: the splitter stays plain, and the complete tag fed next comes out as
    // visible text.
    EXPECT_TRUE(s.plain());
    EXPECT_EQ(s.feed("<think>x").visible, "<think>x");
}

TEST(ReasoningHistory, ParsesTheSettingWords) {
    using reasoning::ReasoningHistory;
    // The result holds an optional setting at index 0 or an error text at index 1; blank input
    // counts as unset, not as an error.
    auto get = [](std::optional<std::string_view> v) { return reasoning::parse_reasoning_history(v); };
    EXPECT_EQ(std::get<0>(get(" Preserve ")), ReasoningHistory::Preserve);
    EXPECT_EQ(std::get<0>(get("include")), ReasoningHistory::Include);
    EXPECT_EQ(std::get<0>(get("EXCLUDE")), ReasoningHistory::Exclude);
    EXPECT_EQ(std::get<0>(get("  ")), std::nullopt);
    EXPECT_EQ(std::get<0>(get(std::nullopt)), std::nullopt);
    // The word is trimmed and lowercased before matching, so the error quotes "always" although
    // "Always" was given.
    EXPECT_EQ(std::get<1>(get("Always")),
              "invalid `reasoning_history` value \"always\" — expected \"include\", \"preserve\", or \"exclude\" "
              "(unset = auto-detect)");
}

TEST(ReasoningHistory, DeepSeekV4OrLater) {
    // Versions compare as numbers, so v10 passes although "10" sorts before "4" as text. A number
    // too large for 32 bits gives false, and a prefix such as "x/" does not matter.
    struct Case {
        const char* model;
        bool want;
    } cases[] = {{"deepseek-v4-pro", true},  {"deepseek-v3.2", false}, {"deepseek-flash", true},
                 {"deepseek-vl2", false},    {"deepseek-v10", true},   {"deepseek-v99999999999", false},
                 {"deepseek-chat", false},   {"x/deepseek-v4", true}};
    for (const auto& c : cases) EXPECT_EQ(reasoning::is_deepseek_v4_or_later(c.model), c.want) << c.model;
}

}  // namespace
}  // namespace quorvel::capabilities::provider
