// Usage statistics: saturating counts, merging, detaching and the turn-end refresh.
#include "capabilities/session/usage_stats.hpp"

#include <limits>

#include "capabilities/session/meta.hpp"
#include "kernel/record_reader.hpp"

namespace quorvel::capabilities::session {

using kernel::record::Json;
using kernel::record::ObjectReader;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Comparing against max - b cannot overflow, whereas testing a + b would come too late. With b
    // = 5, a = max - 5 still gives the exact sum max, and a = max - 4 is capped at max.
    return a > max - b ? max : a + b;
}

// Each count saturates on its own, so one that has reached the limit does not stop the others.
void add_tokens(TokenBreakdown& into, const TokenBreakdown& more) {
    into.input = saturating_add(into.input, more.input);
    into.output = saturating_add(into.output, more.output);
    into.cached_input = saturating_add(into.cached_input, more.cached_input);
}

// A linear search that stops at the first match. A list built only through this function therefore
// holds one entry for each provider and model pair, in order of first appearance.
void merge_model_usage(std::vector<ModelUsageStat>& list, const ModelUsageStat& entry) {
    for (auto& existing : list) {
        if (existing.provider_id == entry.provider_id && existing.model_id == entry.model_id) {
            add_tokens(existing.tokens, entry.tokens);
            return;
        }
    }
    list.push_back(entry);
}

void detach_turn_usage(SessionMeta& meta, const TurnStat& turn) {
    // A turn without a per-model list has only its total, which cannot be assigned to a model.
    // When the list exists, the total is left out, since adding both would count the same tokens
    // twice.
    if (turn.model_usage.empty()) {
        meta.detached_unattributed_tokens = saturating_add(meta.detached_unattributed_tokens, turn.total_tokens);
        return;
    }
    for (const auto& usage : turn.model_usage) merge_model_usage(meta.detached_model_usage, usage);
}

void refresh_turn_stats(SessionMeta& meta, std::uint64_t message_count, const TurnFigures& turn) {
    std::vector<TurnStat> kept;
    kept.reserve(meta.turn_stats.size() + 1);
    for (auto& stat : meta.turn_stats) {
        // All three conditions must hold. With message_count 10, an entry with turn id 0 and a
        // valid position 12 is detached, while the same entry at position 10 stays. An entry with
        // turn id 7, or one whose position is not valid, stays even at 12.
        const bool stale = stat.turn_id == 0 && stat.position_valid && stat.after_message > message_count;
        if (stale) {
            // Detaching writes only to the detached fields and leaves turn_stats alone, so the
            // loop's iterators remain valid.
            detach_turn_usage(meta, stat);
        } else {
            // Moving empties the entry still sitting in meta.turn_stats, so the old list must not
            // be read again before it is replaced at the end.
            kept.push_back(std::move(stat));
        }
    }
    TurnStat next;
    next.after_message = message_count;
    next.position_valid = true;
    next.turn_id = turn.turn_id;
    next.round_count = turn.round_count;
    next.tool_call_count = turn.tool_call_count;
    next.duration_ms = turn.duration_ms;
    next.total_tokens = turn.total_tokens;
    next.errored = turn.errored;
    next.used_tokens = turn.used_tokens;
    next.ctx_window = turn.ctx_window;
    next.model_usage = turn.model_usage;
    // The finished turn goes last without a search for its turn id, so a second call for the same
    // turn would add a second entry.
    kept.push_back(std::move(next));
    meta.turn_stats = std::move(kept);
}

Json to_json(const TokenBreakdown& t) {
    Json j = Json::object();
    j["input"] = t.input;
    j["output"] = t.output;
    j["cached_input"] = t.cached_input;
    return j;
}

Json to_json(const ModelUsageStat& u) {
    Json j = Json::object();
    j["provider_id"] = u.provider_id;
    j["model_id"] = u.model_id;
    j["tokens"] = to_json(u.tokens);
    return j;
}

Json to_json(const TurnStat& s) {
    Json j = Json::object();
    j["after_message"] = s.after_message;
    j["position_valid"] = s.position_valid;
    j["turn_id"] = s.turn_id;
    j["round_count"] = s.round_count;
    j["tool_call_count"] = s.tool_call_count;
    j["duration_ms"] = s.duration_ms;
    j["total_tokens"] = s.total_tokens;
    j["errored"] = s.errored;
    j["used_tokens"] = s.used_tokens;
    j["ctx_window"] = s.ctx_window;
    // The key is left out for an empty list, and the reader treats it as optional.
    if (!s.model_usage.empty()) {
        Json list = Json::array();
        for (const auto& u : s.model_usage) list.push_back(to_json(u));
        j["model_usage"] = std::move(list);
    }
    return j;
}

Result<TokenBreakdown> token_breakdown_from_json(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "TokenBreakdown"));
    TokenBreakdown t;
    // Each missing count reads as 0, so an empty object is a valid breakdown of zeros.
    t.input = QV_TRY(r.u64_or("input", 0));
    t.output = QV_TRY(r.u64_or("output", 0));
    t.cached_input = QV_TRY(r.u64_or("cached_input", 0));
    return t;
}

Result<ModelUsageStat> model_usage_from_json(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "ModelUsageStat"));
    ModelUsageStat u;
    u.provider_id = QV_TRY(r.string("provider_id"));
    u.model_id = QV_TRY(r.string("model_id"));
    const Json* tokens = QV_TRY(r.required("tokens"));
    // The tokens object itself must be present even though its counts may be missing. The context
    // puts the outer key on a failure inside it.
    u.tokens = QV_TRY(std::move(token_breakdown_from_json(*tokens)).context("`tokens`"));
    return u;
}

Result<TurnStat> turn_stat_from_json(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "TurnStat"));
    TurnStat s;
    s.after_message = QV_TRY(r.u64_or("after_message", 0));
    // A missing flag means the position is trusted. Together with the default turn id 0, such an
    // entry can be detached by refresh_turn_stats once its position lies beyond the message count.
    s.position_valid = QV_TRY(r.boolean_or("position_valid", true));
    s.turn_id = QV_TRY(r.u64_or("turn_id", 0));
    s.round_count = QV_TRY(r.u32_or("round_count", 0));
    // The tool call count, duration and total have no fallback, so an entry lacking one of them is
    // rejected.
    s.tool_call_count = QV_TRY(r.u32("tool_call_count"));
    s.duration_ms = QV_TRY(r.u64("duration_ms"));
    s.total_tokens = QV_TRY(r.u32("total_tokens"));
    s.errored = QV_TRY(r.boolean_or("errored", false));
    s.used_tokens = QV_TRY(r.u32_or("used_tokens", 0));
    s.ctx_window = QV_TRY(r.u32_or("ctx_window", 0));
    s.model_usage = QV_TRY(kernel::record::list_field<ModelUsageStat>(r, "model_usage", false, model_usage_from_json));
    return s;
}

}  // namespace quorvel::capabilities::session
