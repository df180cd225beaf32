// The datalog's JSON Lines: the per-turn content store and the request records that refer to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/request.hpp"

namespace quorvel::coding::datalog {

using Refs = std::vector<std::optional<std::uint64_t>>;  // null: the text failed to serialise

// Texts seen in this turn, each stored once under its index.
struct ContentStore {
    std::unordered_map<std::string, std::uint64_t> index;
    std::uint64_t next = 0;
};

struct StoredRequest {
    Refs message_refs;
    Refs tool_refs;
    std::string new_lines;  // the ".cas.jsonl" lines of texts not seen before, in order
};

// Stores the request's messages and tool schemas; only texts new to the turn add lines. Leading
// messages equal to `earlier`'s take `earlier_refs` without being serialised again, so a growing
// conversation costs what it added.
StoredRequest store_request(ContentStore& store, const kernel::ModelRequest& request,
                            const std::vector<kernel::Message>& earlier = {}, const Refs& earlier_refs = {});

// What the previous request of the turn referred to, for the delta.
struct PreviousRequest {
    Refs message_refs;
    std::uint64_t estimated_tokens = 0;
};

struct RequestIdentity {
    std::uint32_t step = 0;
    std::string session_id;
    std::uint64_t turn_id = 0;
    std::uint64_t request_id = 0;
    std::string model;
    std::uint64_t context_window = 0;
    std::uint64_t cache_epoch = 0;
};

// One ".jsonl" line (newline included), keys in the record's order.
std::string request_record(const RequestIdentity& id, const kernel::ModelRequest& request,
                           const StoredRequest& stored, const std::optional<PreviousRequest>& previous,
                           std::uint64_t estimated_tokens);

}  // namespace quorvel::coding::datalog
