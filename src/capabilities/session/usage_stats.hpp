// Per-turn usage statistics of a session and the rules that move usage between them: counts
// saturate, and usage leaving turn_stats goes to the detached fields, never lost.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace quorvel::capabilities::session {

struct TokenBreakdown {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cached_input = 0;
    bool operator==(const TokenBreakdown&) const = default;
};

struct ModelUsageStat {
    std::string provider_id;
    std::string model_id;
    TokenBreakdown tokens;
    bool operator==(const ModelUsageStat&) const = default;
};

struct TurnStat {
    std::uint64_t after_message = 0;
    bool position_valid = true;
    std::uint64_t turn_id = 0;
    std::uint32_t round_count = 0;
    std::uint32_t tool_call_count = 0;
    std::uint64_t duration_ms = 0;
    std::uint32_t total_tokens = 0;
    bool errored = false;
    std::uint32_t used_tokens = 0;
    std::uint32_t ctx_window = 0;
    std::vector<ModelUsageStat> model_usage;
    bool operator==(const TurnStat&) const = default;
};

// The figures of a finished turn, for refresh_turn_stats.
struct TurnFigures {
    std::uint64_t turn_id = 0;
    std::uint32_t round_count = 0;
    std::uint32_t tool_call_count = 0;
    std::uint64_t duration_ms = 0;
    std::uint32_t total_tokens = 0;
    bool errored = false;
    std::uint32_t used_tokens = 0;
    std::uint32_t ctx_window = 0;
    std::vector<ModelUsageStat> model_usage;
};

struct SessionMeta;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
void add_tokens(TokenBreakdown& into, const TokenBreakdown& more);
// Adds into the entry of the same provider and model (exact bytes), else appends.
void merge_model_usage(std::vector<ModelUsageStat>& list, const ModelUsageStat& entry);
// Moves a turn's usage taken out of turn_stats into the detached fields.
void detach_turn_usage(SessionMeta& meta, const TurnStat& turn);
// Detaches stale entries (turn id 0, trusted position beyond `message_count`) and appends the
// finished turn.
void refresh_turn_stats(SessionMeta& meta, std::uint64_t message_count, const TurnFigures& turn);

nlohmann::ordered_json to_json(const TokenBreakdown& tokens);
nlohmann::ordered_json to_json(const ModelUsageStat& usage);
nlohmann::ordered_json to_json(const TurnStat& stat);
Result<TokenBreakdown> token_breakdown_from_json(const nlohmann::ordered_json& value);
Result<ModelUsageStat> model_usage_from_json(const nlohmann::ordered_json& value);
Result<TurnStat> turn_stat_from_json(const nlohmann::ordered_json& value);

}  // namespace quorvel::capabilities::session
