// Restoring the todo state of a conversation from its todo calls and the stored sidecar.
#include "coding/parts/todo_state.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::coding::parts {

namespace todo = capabilities::tools::todo;
namespace cs = capabilities::session;

TodoCallPosition todo_call_position(const todo::TodoCall& call) {
    TodoCallPosition position;
    if (call.meta) {
        position.turn = call.meta->turn_id;
        position.round = call.meta->round;
    }
    position.index = call.index;
    return position;
}

std::optional<TodoState> restore_todo_state(const std::vector<kernel::Message>& messages,
                                            const std::optional<cs::TodoSidecar>& sidecar) {
    const std::vector<todo::TodoCall> calls = todo::todo_calls_in(messages);
    std::optional<std::size_t> plan_at;
    todo::TodoList plan;
    // Searching from the end finds the newest plan, and `i` stays one above the index so the
    // unsigned counter never wraps. For plan, edit, plan, edit, `plan_at` becomes 2 and the replay
    // starts at 3.
    for (std::size_t i = calls.size(); i > 0 && !plan_at; --i) {
        if (auto parsed = todo::parse_todo_plan(calls[i - 1].call.arguments)) {
            plan = std::move(*parsed);
            plan_at = i - 1;
        }
    }
    TodoState state;
    std::size_t apply_from = 0;
    std::optional<TodoCallPosition> stored_through;  // calls up to here are in the sidecar already
    if (plan_at) {
        state.items = std::move(plan);
        // Sources are parsed apart from the items: if they cannot be read, the plan still stands,
        // without sources.
        if (auto arguments = todo::parse_todo_args(calls[*plan_at].call.arguments))
            if (auto sources = todo::parse_source_seqs(*arguments)) state.source_seqs = std::move(*sources);
        apply_from = *plan_at + 1;
        state.position = todo_call_position(calls[*plan_at]);
    } else if (sidecar) {
        for (const cs::TodoSidecarItem& item : sidecar->todos)
            state.items.push_back(todo::TodoItem{item.content, todo::status_from_stored(item.status)});
        // A user interruption anywhere in the messages discards the stored sources, while the
        // stored items are kept.
        bool interrupted = false;
        for (const kernel::Message& m : messages) interrupted = interrupted || kernel::message::is_user_interruption(m);
        if (cs::todo_sources_valid(sidecar->source_seqs) && !interrupted) state.source_seqs = sidecar->source_seqs;
        stored_through = sidecar->through;
    } else if (calls.empty()) {
        return std::nullopt;
    }
    for (std::size_t i = apply_from; i < calls.size(); ++i) {
        // The comparison is strict because the call at `through` is itself part of the stored list
        // and must not be applied twice. Without a `through`, every call is replayed.
        if (stored_through && !(todo_call_position(calls[i]) > *stored_through)) continue;
        todo::apply_todo_action(state.items, calls[i].call.arguments);
        state.position = todo_call_position(calls[i]);
    }
    // An invalid set of sources is dropped whole, not trimmed, which also covers sources taken
    // from a plan.
    if (!cs::todo_sources_valid(state.source_seqs)) state.source_seqs.clear();
    return state;
}

cs::TodoSidecar todo_sidecar_of(const TodoState& state, std::uint64_t message_count) {
    cs::TodoSidecar sidecar;
    sidecar.source_seqs = state.source_seqs;
    for (const todo::TodoItem& item : state.items)
        sidecar.todos.push_back(cs::TodoSidecarItem{item.content, std::string(todo::status_text(item.status))});
    sidecar.message_count = message_count;
    sidecar.through = state.position;
    return sidecar;
}

}  // namespace quorvel::coding::parts
