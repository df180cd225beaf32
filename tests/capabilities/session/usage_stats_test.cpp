// Usage statistics: saturation, merging, detaching and the turn-end refresh.
#include "capabilities/session/usage_stats.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "capabilities/session/meta.hpp"

namespace quorvel::capabilities::session {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(UsageStats, MergeMatchesExactPairsAndSaturates) {
    std::vector<ModelUsageStat> list;
    merge_model_usage(list, {"openai", "gpt", {1, 2, 3}});
    merge_model_usage(list, {"openai", "gpt", {10, 20, 30}});
    merge_model_usage(list, {"openai", "GPT", {1, 1, 1}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].tokens, (TokenBreakdown{11, 22, 33}));
    EXPECT_EQ(list[1].model_id, "GPT");
    TokenBreakdown full{kMax, kMax - 1, 0};
    add_tokens(full, {1, 5, 2});
    EXPECT_EQ(full, (TokenBreakdown{kMax, kMax, 2}));
}

TEST(UsageStats, DetachMovesUsageIntoTheDetachedFields) {
    SessionMeta meta;
    TurnStat plain;
    plain.total_tokens = 500;
    detach_turn_usage(meta, plain);
    EXPECT_EQ(meta.detached_unattributed_tokens, 500u);
    EXPECT_TRUE(meta.detached_model_usage.empty());
    TurnStat with_usage = plain;
    with_usage.model_usage = {{"p", "m", {1, 2, 3}}, {"p", "m", {1, 0, 0}}};
    detach_turn_usage(meta, with_usage);
    EXPECT_EQ(meta.detached_unattributed_tokens, 500u);
    ASSERT_EQ(meta.detached_model_usage.size(), 1u);
    EXPECT_EQ(meta.detached_model_usage[0].tokens, (TokenBreakdown{2, 2, 3}));
    meta.detached_unattributed_tokens = kMax - 1;
    detach_turn_usage(meta, plain);
    EXPECT_EQ(meta.detached_unattributed_tokens, kMax);
}

TEST(UsageStats, RefreshDetachesOnlyStaleUnnumberedEntries) {
    auto entry = [](std::uint64_t turn_id, bool valid, std::uint64_t after) {
        TurnStat s;
        s.turn_id = turn_id;
        s.position_valid = valid;
        s.after_message = after;
        s.total_tokens = 100;
        return s;
    };
    SessionMeta meta;
    meta.turn_stats = {entry(0, true, 12), entry(7, true, 12), entry(0, false, 12), entry(0, true, 10)};
    TurnFigures turn;
    turn.turn_id = 8;
    turn.total_tokens = 30;
    turn.model_usage = {{"p", "m", {1, 1, 1}}};
    refresh_turn_stats(meta, 10, turn);
    ASSERT_EQ(meta.turn_stats.size(), 4u);
    EXPECT_EQ(meta.turn_stats[0].turn_id, 7u);
    EXPECT_FALSE(meta.turn_stats[1].position_valid);
    EXPECT_EQ(meta.turn_stats[2].after_message, 10u);
    EXPECT_EQ(meta.turn_stats[3].turn_id, 8u);
    EXPECT_EQ(meta.turn_stats[3].after_message, 10u);
    EXPECT_EQ(meta.turn_stats[3].model_usage.size(), 1u);
    EXPECT_EQ(meta.detached_unattributed_tokens, 100u);
}

}  // namespace
}  // namespace quorvel::capabilities::session
