// The todo list replayed from the conversation or from the session log.
#include "capabilities/tools/todo_replay.hpp"

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "kernel/message_assembly.hpp"

namespace quorvel::capabilities::tools::todo {

std::vector<TodoCall> todo_calls_in(const std::vector<kernel::Message>& messages) {
    std::size_t from = 0;
    for (std::size_t i = messages.size(); i > 0; --i)
        if (kernel::message::is_user_interruption(messages[i - 1])) {
            from = i;
            break;
        }
    std::unordered_map<std::string, std::size_t> open;  // call id → ordinal
    std::set<std::size_t> failed;
    std::vector<TodoCall> calls;
    for (std::size_t m = from; m < messages.size(); ++m) {
        const kernel::Message& message = messages[m];
        for (std::size_t i = 0; i < message.tool_calls.size(); ++i) {
            const kernel::ToolCall& call = message.tool_calls[i];
            // A reused id closes the earlier call, even if the new call is for another tool, so a
            // later error is not charged to the wrong one.
            open.erase(call.id);
            if (!is_todo_call_name(call.name)) continue;
            // Records the index the call is about to get, so this must come before the push.
            open[call.id] = calls.size();
            calls.push_back(TodoCall{call, message.meta, static_cast<std::uint32_t>(i)});
        }
        if (message.tool_call_id) {
            auto it = open.find(*message.tool_call_id);
            if (it != open.end()) {
                if (message.is_error) failed.insert(it->second);
                // The first result settles a call; further results with that id are ignored until
                // a new call reopens it.
                open.erase(it);
            }
        }
    }
    if (failed.empty()) return calls;
    std::vector<TodoCall> kept;
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (!failed.count(i)) kept.push_back(std::move(calls[i]));
    return kept;
}

// Searches backwards because nothing before the last valid plan can affect the outcome: for plan
// A, add, plan B, update, only B and the update count. With no valid plan, the edits are applied
// from the start to an empty list.
TodoList fold_todo_calls(const std::vector<std::string_view>& arguments) {
    TodoList list;
    std::size_t start = 0;
    for (std::size_t i = arguments.size(); i > 0; --i) {
        auto plan = parse_todo_plan(arguments[i - 1]);
        if (plan) {
            list = std::move(*plan);
            start = i;
            break;
        }
    }
    for (std::size_t i = start; i < arguments.size(); ++i) apply_todo_action(list, arguments[i]);
    return list;
}

TodoList todos_from_history(const std::vector<kernel::Message>& messages) {
    // The views collected below point into these calls, so they must stay alive until the fold
    // returns.
    const std::vector<TodoCall> calls = todo_calls_in(messages);
    std::vector<std::string_view> arguments;
    arguments.reserve(calls.size());
    for (const TodoCall& c : calls) arguments.push_back(c.call.arguments);
    return fold_todo_calls(arguments);
}

namespace todo_replay_detail {

// The id views the records' own text, which outlives the walk.
using CallKey = std::tuple<std::uint64_t, std::uint32_t, std::string_view>;

// Borrows from the log: `call` and the id in `key` are valid only while the records passed to
// collect_todo_sources stay unchanged.
struct LoggedCall {
    CallKey key;
    std::uint64_t seq = 0;
    std::uint32_t index = 0;
    const kernel::ToolCall* call = nullptr;
};

}  // namespace todo_replay_detail

// Works in two passes, since a call can be judged only once all its results and any repeats of its
// key are known. The first gathers calls and results; the second filters the calls in log order.
// Each accepted plan overwrites the batch and source fields and edits leave them alone, so they
// describe the last plan kept.
TodoSourceState collect_todo_sources(const std::vector<EventRecord>& records) {
    namespace ev = kernel::session::ev;
    using todo_replay_detail::CallKey;
    const std::vector<std::size_t> live = kernel::message::live_record_positions(records);
    std::map<CallKey, std::uint32_t> counts;
    std::map<CallKey, bool> failed;
    std::vector<todo_replay_detail::LoggedCall> entries;
    for (std::size_t position : live) {
        const EventRecord& record = records[position];
        if (std::holds_alternative<ev::Interrupted>(record.event)) {
            counts.clear();
            failed.clear();
            entries.clear();
        } else if (const auto* a = std::get_if<ev::AssistantMessage>(&record.event)) {
            for (std::size_t i = 0; i < a->tool_calls.size(); ++i) {
                const kernel::ToolCall& call = a->tool_calls[i];
                if (!is_todo_call_name(call.name)) continue;
                // Turn and round are part of the key, so an id used again in another round is a
                // separate call.
                const CallKey key{a->turn, a->round, call.id};
                ++counts[key];
                entries.push_back({key, record.seq, static_cast<std::uint32_t>(i), &call});
            }
        } else if (const auto* r = std::get_if<ev::ToolResultLogged>(&record.event)) {
            auto [it, fresh] = failed.try_emplace(CallKey{r->turn, r->round, r->call_id}, r->is_error);
            if (!fresh) it->second = true;  // a second result marks the call as failed
        }
    }

    TodoSourceState state;
    std::optional<std::set<std::uint64_t>> candidates;  // computed at the first plan with sources
    std::vector<std::string_view> kept;
    for (const todo_replay_detail::LoggedCall& entry : entries) {
        auto count = counts.find(entry.key);
        auto flag = failed.find(entry.key);
        // A repeated key, a missing result or a failed one drops the call. `count` needs no end
        // test because `counts` and `entries` are filled and cleared together.
        if (count->second != 1 || flag == failed.end() || flag->second) continue;
        auto arguments = parse_todo_args(entry.call->arguments);
        if (!arguments) continue;
        // Separates plans from edits so that a broken plan is dropped outright. Kept as an edit,
        // one that also carries an "add" action and a `content` would add a task in the fold.
        const bool plan_shaped = arguments->is_array() || (arguments->is_object() && arguments->contains("todos") &&
                                                          !is_incremental_action(*arguments));
        if (!plan_shaped) {
            kept.push_back(entry.call->arguments);
            continue;
        }
        if (!parse_todo_plan(entry.call->arguments)) continue;
        auto sources = parse_source_seqs(*arguments);
        if (!sources) continue;
        if (!sources->empty()) {
            if (!candidates) candidates = candidate_seqs_at(records, live);
            // The plan's own sequence number is the bound, so it can cite only messages logged
            // before it.
            if (!validate_sources_in(*candidates, entry.seq, *sources)) continue;
        }
        state.batch_seq = entry.seq;
        state.batch_index = entry.index;
        state.linked_source_seqs = std::move(*sources);
        kept.push_back(entry.call->arguments);
    }
    state.todos = fold_todo_calls(kept);
    return state;
}

bool ends_with_question(std::string_view text) {
    std::string_view last;
    std::size_t start = 0;
    // With `<=` an empty text or an empty last line is visited too; the loop still ends because
    // `start` moves past `end` each time.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!quorvel::text::is_blank(line)) last = line;
        start = end + 1;
    }
    last = quorvel::text::trim_end(last);
    if (last.empty()) return false;
    if (last.back() == '?') return true;
    constexpr std::string_view kFullWidth = "？";
    // The full-width mark takes several bytes in UTF-8, so it is compared as a suffix and not as
    // one character.
    return last.size() >= kFullWidth.size() && last.substr(last.size() - kFullWidth.size()) == kFullWidth;
}

}  // namespace quorvel::capabilities::tools::todo
