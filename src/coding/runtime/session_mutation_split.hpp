// How a conversation mutation divides a session's per-turn statistics and presentation entries into
// what stays and what goes, and how a rollback puts back what went.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "capabilities/session/meta.hpp"
#include "capabilities/session/presentation.hpp"
#include "coding/runtime/session_mutation.hpp"

namespace quorvel::coding::runtime::mutation {

// Removes the statistics of turns that no longer exist: with `live` turn ids, those whose id is
// set and not live; without, those ending past `message_count`. Their usage moves to the detached
// totals; the removed records go to the receipt. Only records with a valid position are judged.
void split_turn_stats(capabilities::session::SessionMeta& meta, const std::optional<std::set<std::uint64_t>>& live,
                      std::uint64_t message_count, SessionMutationReceipt& receipt);

// The non-zero ids of kept records with a valid position.
std::set<std::uint64_t> kept_turn_ids(const capabilities::session::SessionMeta& meta);

// Keeps entries shown at the start or after a kept turn; the rest go to the receipt with their
// former index.
void split_presentation(capabilities::session::PresentationFile& presentation, const std::set<std::uint64_t>& kept,
                        SessionMutationReceipt& receipt);

// The counts, statistics, detached usage and presentation entries as they were before the commit
// the receipt belongs to.
void restore_split(capabilities::session::SessionMeta& meta, capabilities::session::PresentationFile& presentation,
                   const SessionMutationReceipt& receipt);

}  // namespace quorvel::coding::runtime::mutation
