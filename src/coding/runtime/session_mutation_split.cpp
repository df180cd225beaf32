// Splitting and restoring a session's per-turn statistics and presentation entries.
#include "coding/runtime/session_mutation_split.hpp"

#include <algorithm>
#include <limits>

namespace quorvel::coding::runtime::mutation {

namespace session = capabilities::session;

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Compares against the room left before adding, because the sum itself could wrap: with `a` =
// kMaxU64 - 1 and `b` = 5, `a` exceeds kMaxU64 - 5 and the result is kMaxU64.
std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }
// Stops at zero where unsigned subtraction would wrap to a huge count: 3 minus 5 gives 0.
std::uint64_t sub_floored(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool same_model(const session::ModelUsageStat& a, const session::ModelUsageStat& b) {
    return a.provider_id == b.provider_id && a.model_id == b.model_id;
}

// Adds a removed turn's usage to the detached totals, so the tokens stay counted once the record
// is gone. A record without a per-model breakdown can only add its total to the unattributed
// count.
void detach_usage(session::SessionMeta& meta, const session::TurnStat& removed) {
    if (removed.model_usage.empty()) {
        meta.detached_unattributed_tokens = add_capped(meta.detached_unattributed_tokens, removed.total_tokens);
        return;
    }
    for (const session::ModelUsageStat& usage : removed.model_usage) {
        auto found = std::find_if(meta.detached_model_usage.begin(), meta.detached_model_usage.end(),
                                  [&](const session::ModelUsageStat& d) { return same_model(d, usage); });
        if (found == meta.detached_model_usage.end()) {
            meta.detached_model_usage.push_back(usage);
            continue;
        }
        found->tokens.input = add_capped(found->tokens.input, usage.tokens.input);
        found->tokens.output = add_capped(found->tokens.output, usage.tokens.output);
        found->tokens.cached_input = add_capped(found->tokens.cached_input, usage.tokens.cached_input);
    }
}

// Undoes `detach_usage` and must branch on the same emptiness test, so that tokens leave the
// bucket they were put in.
void reattach_usage(session::SessionMeta& meta, const session::TurnStat& removed) {
    if (removed.model_usage.empty()) {
        meta.detached_unattributed_tokens = sub_floored(meta.detached_unattributed_tokens, removed.total_tokens);
        return;
    }
    auto& detached = meta.detached_model_usage;
    for (const session::ModelUsageStat& usage : removed.model_usage) {
        auto found = std::find_if(detached.begin(), detached.end(),
                                  [&](const session::ModelUsageStat& d) { return same_model(d, usage); });
        // With no row for this model there is nothing to take back, and the remaining models are
        // still handled.
        if (found == detached.end()) continue;
        found->tokens.input = sub_floored(found->tokens.input, usage.tokens.input);
        found->tokens.output = sub_floored(found->tokens.output, usage.tokens.output);
        found->tokens.cached_input = sub_floored(found->tokens.cached_input, usage.tokens.cached_input);
        // Drops rows that reached zero: a row of 100 input tokens disappears when a usage of 100
        // input tokens is taken back. Erasing invalidates `found`, which is harmless because each
        // pass searches again.
        std::erase_if(detached, [](const session::ModelUsageStat& d) {
            return d.tokens.input == 0 && d.tokens.output == 0 && d.tokens.cached_input == 0;
        });
    }
}

}  // namespace

void split_turn_stats(session::SessionMeta& meta, const std::optional<std::set<std::uint64_t>>& live,
                      std::uint64_t message_count, SessionMutationReceipt& receipt) {
    std::vector<session::TurnStat> kept;
    for (session::TurnStat& stat : meta.turn_stats) {
        bool removed = false;
        if (stat.position_valid) {
            // A turn id of 0 cannot be matched against `live`, so such a record stays. Without
            // `live` the limit is inclusive: for a `message_count` of 10, a record after message
            // 10 stays and one after message 11 goes.
            removed = live ? stat.turn_id != 0 && !live->contains(stat.turn_id) : stat.after_message > message_count;
        }
        if (!removed) {
            kept.push_back(std::move(stat));
            continue;
        }
        // Must come before the move below, which would leave the model usage empty.
        detach_usage(meta, stat);
        receipt.removed_turn_stats.push_back(std::move(stat));
    }
    meta.turn_stats = std::move(kept);
}

// Reads the records `meta` holds at the time of the call, so it names the survivors only after
// `split_turn_stats` has run. A record kept despite an invalid position adds no id, and
// presentation entries anchored to its turn are then removed.
std::set<std::uint64_t> kept_turn_ids(const session::SessionMeta& meta) {
    std::set<std::uint64_t> ids;
    for (const session::TurnStat& stat : meta.turn_stats) {
        if (stat.position_valid && stat.turn_id != 0) ids.insert(stat.turn_id);
    }
    return ids;
}

void split_presentation(session::PresentationFile& presentation, const std::set<std::uint64_t>& kept,
                        SessionMutationReceipt& receipt) {
    std::vector<session::PresentationEntry> staying;
    std::uint64_t index = 0;
    for (session::PresentationEntry& entry : presentation.entries) {
        const bool stays = entry.anchor.kind == session::DisplayAnchor::Kind::AtStart || kept.contains(entry.anchor.turn_id);
        if (stays) {
            staying.push_back(std::move(entry));
        } else {
            receipt.removed_presentation.push_back(
                RemovedPresentation{index, entry.anchor.turn_id, entry.role, std::move(entry.text)});
        }
        // Counts removed entries as well, so `former_index` is a position in the list before the
        // split, not among the staying entries.
        ++index;
    }
    presentation.entries = std::move(staying);
}

void restore_split(session::SessionMeta& meta, session::PresentationFile& presentation,
                   const SessionMutationReceipt& receipt) {
    meta.message_count = receipt.message_count_before;
    meta.turn_count = receipt.turn_count_before;
    // Works from the removed records alone, subtracting only what the split added to the detached
    // totals.
    for (const session::TurnStat& removed : receipt.removed_turn_stats) reattach_usage(meta, removed);
    // Replaces the whole list, so records added since the commit are lost. The split moves records
    // out of `meta`, so this copy has to be taken before it runs.
    meta.turn_stats = receipt.turn_stats_before;
    auto& entries = presentation.entries;
    // Needs the ascending order in which `split_presentation` recorded the entries. Take A B C D
    // with B (1) and C (2) removed: inserting B into A D gives A B D, then C at 2 restores A B C
    // D. The other way round, C would land after D.
    for (const RemovedPresentation& removed : receipt.removed_presentation) {
        // Caps the index at the current size, so an entry whose old place lies beyond a shorter
        // list is appended instead of inserted out of range.
        const std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(removed.former_index, entries.size()));
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at),
                       session::PresentationEntry{session::DisplayAnchor::after_turn(removed.turn_id), removed.role,
                                                  removed.text});
    }
}

}  // namespace quorvel::coding::runtime::mutation
