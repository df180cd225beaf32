// A conversation's todo state, rebuilt from its messages and the session's todo sidecar.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "capabilities/session/todo_sidecar.hpp"
#include "capabilities/tools/todo_replay.hpp"

namespace quorvel::coding::parts {

using capabilities::session::TodoCallPosition;

struct TodoState {
    capabilities::tools::todo::TodoList items;
    std::vector<std::uint64_t> source_seqs;  // at most 4, none 0
    std::optional<TodoCallPosition> position;  // of the last todo call that shaped the list
    bool operator==(const TodoState&) const = default;
};

// Where a counted call stands: its message's turn and round and its index among the calls.
TodoCallPosition todo_call_position(const capabilities::tools::todo::TodoCall& call);

// The newest full plan in the messages with every later call applied; without one, the sidecar's
// list with the calls after its `through` applied; without either, the calls alone, folded from
// the empty list. Nothing when there is no todo call and no sidecar.
std::optional<TodoState> restore_todo_state(const std::vector<kernel::Message>& messages,
                                            const std::optional<capabilities::session::TodoSidecar>& sidecar);

// The sidecar that records `state` for a conversation of `message_count` messages.
capabilities::session::TodoSidecar todo_sidecar_of(const TodoState& state, std::uint64_t message_count);

}  // namespace quorvel::coding::parts
