// The `todo-reminder` row: tells an agent when its task list has stopped describing its work.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "capabilities/tools/todo_replay.hpp"
#include "harness/agent.hpp"
#include "harness/events.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/todo_row.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "plexus/config_record.hpp"

namespace quorvel::harness::todo_reminder {

namespace todo_reminder_detail {

namespace todo = capabilities::tools::todo;
namespace ev = kernel::session::ev;

struct ReminderRow {
    static constexpr std::string_view kName = "Row";
    std::uint32_t after_steps = kDefaultAfterSteps;

    template <class F>
    static void fields(F& f) {
        f("after_steps", &ReminderRow::after_steps);
    }
};

// What the row keeps of one agent. The list is folded as calls arrive and folded again from the
// start only when a folded call turns out to have failed.
struct ReminderWatch {
    // In log order, with `call_keys` in step: the same index means the same call, so both must
    // grow and be cleared together.
    std::vector<kernel::ToolCall> calls;
    std::vector<std::string> call_keys;  // one per call, see reminder_call_key
    std::unordered_set<std::string> call_ids;
    std::unordered_set<std::string> failed;
    std::uint32_t last_call_step = 0;
    std::uint32_t last_reminded_step = 0;
    // The list after the first `folded_calls` entries of `calls`; the two are valid only together.
    todo::TodoList folded;
    std::size_t folded_calls = 0;
};

using WatchTable = std::map<std::string, ReminderWatch>;

struct Handler {
    std::shared_ptr<Guarded<WatchTable>> watches;
    plexus::Context ctx;
    std::uint32_t after_steps = kDefaultAfterSteps;
};

// Calls are known by turn, round and id: providers that number calls per reply reuse their ids.
std::string reminder_call_key(std::uint64_t turn, std::uint32_t round, std::string_view id) {
    return std::to_string(turn) + "/" + std::to_string(round) + "/" + std::string(id);
}

void fold_into(todo::TodoList& list, const kernel::ToolCall& call) {
    // Arguments that parse as a full plan replace the list; anything else is applied to it as a
    // single action.
    if (auto plan = todo::parse_todo_plan(call.arguments)) list = std::move(*plan);
    else todo::apply_todo_action(list, call.arguments);
}

const todo::TodoList& current_list(ReminderWatch& watch) {
    // Goes on where the last fold stopped: with 5 calls stored and 3 folded, only the last two are
    // applied. A failed call is skipped but still counted, so the index never falls behind.
    for (; watch.folded_calls < watch.calls.size(); ++watch.folded_calls) {
        const kernel::ToolCall& call = watch.calls[watch.folded_calls];
        if (!watch.failed.count(watch.call_keys[watch.folded_calls])) fold_into(watch.folded, call);
    }
    return watch.folded;
}

void refold(ReminderWatch& watch) {
    // Only resets; the next `current_list` does the work from the first call on. Dropping a failed
    // call's effect needs this, since an applied action cannot be taken back out of the list.
    watch.folded.clear();
    watch.folded_calls = 0;
}

std::string in_progress_text(std::string_view content) {
    return "The task list shows \"" + todo::one_line(content) +
           "\" in progress. If that is finished, mark it completed (`{\"action\":\"update\",\"id\":N,\"status\":"
           "\"completed\"}`); if you moved on to something else, mark that one in progress; if the plan changed, send "
           "the new list. If it is still what you are doing, that is fine — carry on.";
}

std::string unfinished_text(std::size_t open) {
    return "The task list has " + std::to_string(open) +
           " unfinished task(s) and none of them is marked in progress. Mark what you are working on "
           "(`{\"action\":\"update\",\"id\":N,\"status\":\"in_progress\"}`), or send a new list if the plan changed.";
}

std::optional<std::string> due_reminder(ReminderWatch& watch, std::uint32_t step, std::uint32_t after_steps) {
    // One reminder per quiet stretch. With `after_steps` at 10 and the last call in round 3, step
    // 12 counts 9 and stays silent, step 13 counts 10 and reminds, and step 14 is silent because
    // 13 is greater than 3. A call in round 15 starts the count again, and step 25 is the next one
    // due.
    if (watch.last_reminded_step > watch.last_call_step) return std::nullopt;
    // Guards the unsigned subtraction: a step at or before the last call counts as 0.
    const std::uint32_t since = step > watch.last_call_step ? step - watch.last_call_step : 0;
    if (since < after_steps) return std::nullopt;
    // Folding waits until the step count is reached, so most steps cost two comparisons.
    const todo::TodoList& list = current_list(watch);
    if (list.empty()) return std::nullopt;
    std::optional<std::string> text;
    std::size_t open = 0;
    for (const todo::TodoItem& item : list) {
        // The first item in progress decides the text. The count in `open` is then incomplete, but
        // it is used only when no such item was found.
        if (item.status == todo::TodoStatus::InProgress) {
            text = in_progress_text(item.content);
            break;
        }
        if (item.status != todo::TodoStatus::Completed) ++open;
    }
    if (!text && open > 0) text = unfinished_text(open);
    if (!text) return std::nullopt;
    // Set only when there is something to say; a finished or empty list leaves the reminder
    // available for later in the turn.
    watch.last_reminded_step = step;
    return "<system-reminder>" + *text + " Do not mention this reminder to the user.</system-reminder>";
}

void deliver(const Handler& handler, const std::string& agent_name, std::uint64_t turn, std::string text) {
    auto registry = service::lookup_agents(handler.ctx.core(), handler.ctx.realm());
    // Without the registry or the agent the reminder is dropped quietly.
    if (!registry) return;
    AgentRef agent = agent::find_agent(*registry, agent_name);
    if (!agent) return;
    const plexus::Context& actx = agent->context();
    // Committed in the agent's own context and realm, not in the row's.
    session::commit(actx.core(), actx.realm(), *agent->session(),
                    ev::Injected{turn, std::move(text),
                                 kernel::session::InjectionOrigin::simple(kernel::session::InjectionOrigin::Kind::Reminder)});
}

void on_commit(const Handler& handler, const EventCommitted& committed) {
    // Filled under the lock and used after it.
    std::optional<std::string> reminder;
    std::uint64_t turn = 0;
    {
        auto table = handler.watches->lock();
        // Creates the watch on the first event of a session.
        ReminderWatch& watch = (*table)[committed.session_id];
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, ev::TurnStart>) {
                    // Step numbers start over with a turn, but the calls stay, so a list from an
                    // earlier turn can still bring a reminder in a turn that never touches it.
                    watch.last_call_step = 0;
                    watch.last_reminded_step = 0;
                } else if constexpr (std::is_same_v<E, ev::AssistantMessage>) {
                    for (const kernel::ToolCall& call : e.tool_calls) {
                        if (!todo::is_todo_call_name(call.name)) continue;
                        watch.calls.push_back(call);
                        watch.call_keys.push_back(reminder_call_key(e.turn, e.round, call.id));
                        watch.call_ids.insert(watch.call_keys.back());
                        // Counts when the call is made, even if its result later turns out to be
                        // an error.
                        watch.last_call_step = e.round;
                    }
                } else if constexpr (std::is_same_v<E, ev::ToolResultLogged>) {
                    const std::string key = reminder_call_key(e.turn, e.round, e.call_id);
                    if (e.is_error && watch.call_ids.count(key) && watch.failed.insert(key).second) refold(watch);
                } else if constexpr (std::is_same_v<E, ev::Interrupted>) {
                    // What came before an interruption no longer describes the work, as in the log replay.
                    watch.calls.clear();
                    watch.call_keys.clear();
                    watch.call_ids.clear();
                    watch.failed.clear();
                    refold(watch);
                } else if constexpr (std::is_same_v<E, ev::StepEnd>) {
                    reminder = due_reminder(watch, e.step, handler.after_steps);
                    turn = e.turn;
                }
            },
            committed.event);
    }
    if (reminder) deliver(handler, committed.session_id, turn, std::move(*reminder));
}

plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<ReminderRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    // The subscription below shares this handler, so the table lives as long as the subscription.
    // It starts empty and fills from the commits that follow.
    auto handler = std::make_shared<Handler>(
        Handler{std::make_shared<Guarded<WatchTable>>("watches poisoned"), ctx, row->after_steps});
    auto subscription = event::on_session_commit(ctx, [handler](const EventCommitted& e) { on_commit(*handler, e); });
    // Ties the subscription's end to the context the row was mounted with.
    event::defer_unsubscribe_session_commit(ctx, subscription);
    co_return ok();
}

}  // namespace todo_reminder_detail

std::shared_ptr<plexus::Plugin> todo_reminder_row() {
    return policy::make_row({"todo-reminder", "tell the agent when the task list has stopped describing what it is doing",
                             {}, {"agents", "tools"}, {}},
                            [](plexus::Context ctx, const plexus::RowConfig& config) {
                                return todo_reminder_detail::mount(std::move(ctx), config);
                            });
}

}  // namespace quorvel::harness::todo_reminder
