// Rebuilding a todo list from history: from the model-visible messages and from the session log,
// and the question test of an assistant reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "capabilities/tools/todo_model.hpp"
#include "kernel/message.hpp"

namespace quorvel::capabilities::tools::todo {

// A todo call that still counts, with the metadata of its message and its place among the
// message's calls.
struct TodoCall {
    kernel::ToolCall call;
    std::optional<kernel::MessageMeta> meta;
    std::uint32_t index = 0;
};

// The todo calls after the last user-interruption marker whose result is not an error; a call
// not answered yet counts.
std::vector<TodoCall> todo_calls_in(const std::vector<kernel::Message>& messages);
// Starts from the last full plan (or the empty list) and applies every later call.
TodoList fold_todo_calls(const std::vector<std::string_view>& arguments);
TodoList todos_from_history(const std::vector<kernel::Message>& messages);

struct TodoSourceState {
    std::optional<std::uint64_t> batch_seq;
    std::vector<std::uint64_t> linked_source_seqs;
    TodoList todos;
    std::uint64_t batch_index = 0;
};

// Only calls with exactly one logged, successful result count; an `interrupted` record drops
// every call before it; a plan whose sources no longer validate does not count.
TodoSourceState collect_todo_sources(const std::vector<EventRecord>& records);

// Whether the last non-blank line ends with "?" or "？".
bool ends_with_question(std::string_view text);

}  // namespace quorvel::capabilities::tools::todo
