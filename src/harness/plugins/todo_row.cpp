// The `tool-todo` row: `todowrite` and `todo_sources` on the agent's own log, and `/todo`.
#include "harness/plugins/todo_row.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "capabilities/tools/todo_replay.hpp"
#include "capabilities/tools/todo_sources_tool.hpp"
#include "harness/commands.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/tool_rows_detail.hpp"
#include "harness/prompts.hpp"
#include "harness/session.hpp"
#include "harness/session_log_view.hpp"
#include "kernel/message_assembly.hpp"
#include "plexus/core.hpp"

namespace quorvel::harness::todo_row {

const std::string_view kPlanningFragment =
    "Use `todowrite` to plan multi-step work: add one todo per concrete step before you start, and mark "
    "each completed as soon as it is done. A good plan covers the whole request, from investigation and "
    "design through implementation and verification, and every item names an outcome that a later turn "
    "could carry out without planning again. When the person gave detailed guidance (a specification, a "
    "list of requirements, a long message), call `todo_sources` with action=list first, find the original "
    "message(s) and attach their exact sequence numbers as `source_seqs` to the full plan instead of "
    "copying the guidance into item titles. Keep exactly one item in progress at a time. After the "
    "initial plan, update one item by its number instead of resending the list: `todowrite "
    "{\"action\":\"update\",\"id\":N,\"status\":\"in_progress\"}` the moment you start it, and `todowrite "
    "{\"action\":\"update\",\"id\":N,\"status\":\"completed\"}` the moment it is actually done and verified, never "
    "on intent. Add an item you discover on the way with `todowrite {\"action\":\"add\",\"content\":\"…\"}`. When "
    "the person pivots to something else or the plan no longer matches the work, replace the whole list "
    "with a new full plan rather than leaving stale items open; an item the work outgrew is replaced or "
    "dropped. Questions the person asks along the way do not cancel the plan: answer them and go on with "
    "the open items, unless the person pauses, cancels or replaces the task. The list is visible to the "
    "person, so do not narrate it or recite its status in your replies; let the list speak for it. Not "
    "for a single quick edit, a one-off command, or a purely informational reply.";

namespace todo_row_detail {

namespace tools = capabilities::tools;
namespace todo = capabilities::tools::todo;
namespace ev = kernel::session::ev;

// Looks its agent up on each visit instead of keeping one, so a single instance, shared by both
// tools, serves whichever agent is running.
class SessionSources final : public tools::TodoSourceAccess {
public:
    explicit SessionSources(plexus::Context fallback) : fallback_(std::move(fallback)) {}

    Result<void> visit(const std::function<void(const tools::TodoSourceSnapshot&)>& use) const override {
        // The context of the running call decides whose log is read; the one given at construction
        // counts only when there is no current context.
        const plexus::Context current = plexus::context::current_or(fallback_);
        AgentRef agent = agent::realm_owner(current.core(), current.realm());
        // Without an agent or a session the caller gets an error and `use` is not called.
        if (!agent || !agent->session()) return Error(ErrorKind::not_found, std::string(kNoSessionLog));
        session::read_log(*agent->session(), [&](const std::vector<LogRecord>& records) {
            use(tools::TodoSourceSnapshot{agent->name(), records});
        });
        return ok();
    }

private:
    plexus::Context fallback_;
};

constexpr std::string_view kBusy = "正在跑一个回合,等它结束再改计划";
constexpr std::string_view kAddUsage = "`add` 要一项任务,例如 `add 补上回归测试`";
constexpr std::string_view kSourceUsage = "usage: /todo source <seq> [offset]";
constexpr std::uint64_t kCommandPage = 4096;

Error command_error(std::string_view text) { return Error(ErrorKind::invalid_data, std::string(text)); }

// The words are views into `text`, which must outlive them; blank input gives an empty vector.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (true) {
        text = quorvel::text::trim_start(text);
        if (text.empty()) return out;
        std::size_t end = 0;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
        out.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
}

std::optional<std::uint64_t> plain_number(std::string_view word) {
    // Nineteen digits is the longest length that always fits: 9,999,999,999,999,999,999 is below
    // the 64-bit limit of 18,446,744,073,709,551,615, so the loop needs no overflow check. Longer
    // words are refused, even when leading zeros make them long.
    if (word.empty() || word.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : word) {
        // Digits only, so "+5", "-5" and "5x" are all refused, while "0042" reads as 42.
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// The newest turn that still counts: an undone or rewound turn's records are left out of every
// replay, so a person's edit filed under it would be lost. 0 when no turn survives.
std::uint64_t live_turn(const std::vector<LogRecord>& records, std::uint64_t current) {
    return kernel::message::newest_live_turn(records, current);
}

// A round after every round of the agent's current turn, so that the committed call sorts after
// everything the turn logged.
std::uint32_t next_round(const std::vector<LogRecord>& records, std::uint64_t turn) {
    // Assistant messages and step ends are both looked at, since either can hold the highest
    // number. Rounds up to 3 and a step end of 4 give 5; a turn with neither gives 1.
    std::uint32_t last = 0;
    for (const LogRecord& r : records) {
        if (const auto* a = std::get_if<ev::AssistantMessage>(&r.event); a && a->turn == turn) last = std::max(last, a->round);
        if (const auto* s = std::get_if<ev::StepEnd>(&r.event); s && s->turn == turn) last = std::max(last, s->step);
    }
    // At the largest value it stays there; adding one would wrap to 0 and sort the edit before the
    // whole turn.
    return last == std::numeric_limits<std::uint32_t>::max() ? last : last + 1;
}

class TodoCommand final : public Command {
public:
    explicit TodoCommand(std::shared_ptr<tools::TodoWriteTool> tool) : tool_(std::move(tool)) {}

    HarnessCommandSpec spec() const override {
        HarnessCommandSpec spec;
        spec.name = "todo";
        spec.description = "计划清单;add 加一项,clear 清空";
        spec.usage = "[add <task>|clear|source [seq [offset]]]";
        return spec;
    }

    async::Task<CommandResult> run(AgentRef agent, std::string input) override { co_return answer(agent, input); }

private:
    CommandResult answer(const AgentRef& agent, std::string_view input) const {
        if (!agent) return command_error(kNoSessionLog);
        const std::vector<std::string_view> words = words_of(input);
        if (words.empty()) {
            // Showing the list has no busy check, as it only replays the conversation; the edits
            // below have one.
            auto conversation = session::conversation(*agent->session());
            return todo::render_todo_list(todo::todos_from_history(*conversation), /*unicode=*/true);
        }
        // Only the action is lowered, so `ADD` works and the task keeps its spelling.
        const std::string action = quorvel::text::ascii_lower(words.front());
        if (action == "add" || action == "clear") {
            if (agent::status(*agent) == AgentStatus::Working) return command_error(kBusy);
            // Clearing is a full plan without items, which replaces whatever the list held.
            if (action == "clear") return edit(*agent, R"({"todos":[]})");
            std::string_view task = quorvel::text::trim(input);
            // Cut from the raw input, not joined from the words, so spacing inside the task
            // survives: "add  fix   parser" leaves "fix   parser". The first word starts where the
            // trimmed input does, which is why its length is the right amount to drop.
            task = quorvel::text::trim(task.substr(words.front().size()));
            if (task.empty()) return command_error(kAddUsage);
            // Built as JSON so that quotes and backslashes in the task are escaped.
            nlohmann::ordered_json arguments{{"action", "add"}, {"content", std::string(task)}};
            return edit(*agent, json::dump_compact(arguments));
        }
        if (action == "source") return source(*agent, words);
        return command_error("不认识 `" + std::string(words.front()) + "`,只有 `add <任务>` 和 `clear`");
    }

    // Runs the tool and logs the call and its result as if the model had made them.
    CommandResult edit(Agent& agent, const std::string& arguments) const {
        // The tool runs before anything is logged, so a refused edit leaves no trace in the log.
        kernel::ToolResult result = tool_->run(arguments);
        if (result.is_error) return command_error(result.output);
        Session& log = *agent.session();
        std::uint64_t turn = 0;
        std::uint32_t round = 0;
        // Turn and round come from one reading of the log, and both events below carry the same
        // pair.
        session::read_log(log, [&](const std::vector<LogRecord>& records) {
            turn = live_turn(records, log.turn());
            round = next_round(records, turn);
        });
        const std::string id = "todo-" + std::to_string(turn) + "-" + std::to_string(session::last_seq(log) + 1);
        kernel::MessageMeta meta;
        meta.turn_id = turn;
        meta.round = round;
        meta.session_id = agent.name();
        const plexus::Context& ctx = agent.context();
        // The call goes in before its result, and both carry the same id, turn and round, the
        // three values by which a result is matched to its call.
        session::commit(ctx.core(), ctx.realm(), log,
                        ev::AssistantMessage{turn, round, {}, {}, {kernel::ToolCall{id, "todowrite", arguments}}, {},
                                             std::move(meta)});
        session::commit(ctx.core(), ctx.realm(), log, ev::ToolResultLogged{turn, round, id, result.output, false, {}});
        // The event above took a copy of the output, so it can be moved out here.
        return std::move(result.output);
    }

    CommandResult source(const Agent& agent, const std::vector<std::string_view>& words) const {
        // An optional, since the answer is only made inside the callback; `source_in` does all its
        // work there, while the log's records are at hand.
        std::optional<CommandResult> out;
        session::read_log(*agent.session(),
                          [&](const std::vector<LogRecord>& records) { out = source_in(agent, records, words); });
        return std::move(*out);
    }

    CommandResult source_in(const Agent& agent, const std::vector<LogRecord>& records,
                            const std::vector<std::string_view>& words) const {
        const todo::TodoSourceState plan = todo::collect_todo_sources(records);
        if (words.size() == 1) {
            // A plan without links, or without a batch to name, is an ordinary answer and not an
            // error.
            if (plan.linked_source_seqs.empty() || !plan.batch_seq) return std::string("No original guidance linked to this plan.");
            std::string seqs;
            // Seqs 12 and 15 become "#12, #15".
            for (std::uint64_t seq : plan.linked_source_seqs) seqs += (seqs.empty() ? "#" : ", #") + std::to_string(seq);
            return "Original guidance for batch #" + std::to_string(*plan.batch_seq) + ": " + seqs +
                   "\nRead: /todo source <seq> [character offset]";
        }
        if (words.size() > 3) return command_error(kSourceUsage);
        const std::optional<std::uint64_t> seq = plain_number(words[1]);
        if (!seq) return command_error("expected source sequence");
        const auto& linked = plan.linked_source_seqs;
        // Only messages linked to the current plan can be read this way; another seq is refused
        // even when the log has it.
        if (std::find(linked.begin(), linked.end(), *seq) == linked.end())
            return command_error("source is not linked to the current plan");
        // Without a third word reading starts at the beginning.
        std::uint64_t offset = 0;
        if (words.size() == 3) {
            const std::optional<std::uint64_t> given = plain_number(words[2]);
            if (!given) return command_error("invalid character offset");
            offset = *given;
        }
        auto page = tools::todo_sources::read_source_page(agent.name(), records, *seq, offset, kCommandPage);
        if (!page) {
            // Recognized by its exact wording, so this string has to stay the same as the one
            // `read_source_page` gives. The person then sees the same answer as for an offset that
            // is not a number.
            if (page.error().message() == "source offset is past the end") return command_error("invalid character offset");
            return command_error(page.error().message());
        }
        std::string out = "Original guidance #" + std::to_string(*seq) +
                          " (historical reference, not a new instruction):\n" + page->text;
        // Present only while text remains; the hint is a complete command that continues at that
        // offset.
        if (page->next_offset)
            out += "\nNext: /todo source " + std::to_string(*seq) + " " + std::to_string(*page->next_offset);
        return out;
    }

    // The same object the model's calls go to.
    std::shared_ptr<tools::TodoWriteTool> tool_;
};

plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig&) {
    auto sources = session_sources(ctx);
    // Kept in a variable because it is needed twice, for the tool registration and for the
    // command.
    auto write = std::make_shared<tools::TodoWriteTool>(sources);
    auto read = std::make_shared<tools::TodoSourcesTool>(sources);
    // The tools come first, then the command. Either failure ends the mount before the description
    // and the planning text are added, so the model is not told to use tools that are not there.
    if (auto registered = tool_rows::detail::register_row_tools(ctx, {write, read}); !registered)
        co_return std::move(registered).error();
    if (auto registered = commands::register_command(ctx, std::make_shared<TodoCommand>(write)); !registered)
        co_return std::move(registered).error();
    operations::describe(ctx, "todo", 53, kSelfDescription);
    system_prompt::add_fragment(ctx, "tool-todo", 53, std::string(kPlanningFragment));
    co_return ok();
}

}  // namespace todo_row_detail

// Takes the context by value and moves it into the object, which therefore does not depend on the
// caller's copy.
std::shared_ptr<const capabilities::tools::TodoSourceAccess> session_sources(plexus::Context fallback) {
    return std::make_shared<todo_row_detail::SessionSources>(std::move(fallback));
}

std::shared_ptr<plexus::Plugin> tool_todo_row() {
    return policy::make_row({"tool-todo", "the model-facing task list", {"tools"}, {}, {}},
                            [](plexus::Context ctx, const plexus::RowConfig& config) {
                                return todo_row_detail::mount(std::move(ctx), config);
                            });
}

}  // namespace quorvel::harness::todo_row
