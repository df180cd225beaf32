// The `team-progress` row: derives a member's turn from the session events it commits, so the
// members themselves report nothing.
#include "coding/host_rows/team_progress_row.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/guarded.hpp"
#include "harness/describe.hpp"
#include "harness/events.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "kernel/stop_reason.hpp"

namespace quorvel::coding::host_rows {

namespace team_progress_detail {

namespace ev = kernel::session::ev;

// Turns the committed events of delegated agents into progress events for a sink. Each commit is
// traced to its agent and dispatched by event type to a handler, which works on a map with one run
// per agent name. A turn start creates the run silently, the first user or peer message opens it
// for the sink, tool calls and usage update it, and the turn end removes it and sends the two
// closing events. Agents without a parent are left out.
struct Run {
    std::string id;
    std::string display_name;
    std::string last_reply;
    // Until this is set the sink hears nothing of the run: tool calls aren't counted, and the turn
    // end drops it silently.
    bool started = false;
    std::uint64_t tool_count = 0;
    std::uint64_t tokens = 0;
    // Raised before each send, so numbering starts at 1: opening a run uses 1 to 3, and its first
    // tool call gets 4.
    std::uint64_t events = 0;
};

// Without a line break find returns npos, and substr then keeps the whole text.
std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

class Watcher {
public:
    explicit Watcher(std::shared_ptr<team::TeamProgressSink> sink) : sink_(std::move(sink)) {}

    void on_commit(const harness::AgentRegistry& registry, const harness::EventCommitted& e) {
        harness::AgentRef agent = harness::agent::find_agent(registry, e.session_id);
        // The conversation's own agent has no parent and is no team member.
        if (!agent || !agent->parent_session_id()) return;
        // Held until the handler returns, sink calls included, so commits from several threads
        // can't mix up a run's event numbers.
        auto runs = runs_.lock();
        std::visit([&](const auto& event) { handle(*runs, *agent, event); }, e.event);
    }

private:
    using Runs = std::map<std::string, Run>;

    void send(Run& run, team::TeamProgressPayload payload) {
        ++run.events;
        sink_->progress(run.id, payload, run.events);
    }
    static Run* find(Runs& runs, const harness::Agent& agent) {
        auto it = runs.find(agent.name());
        return it == runs.end() ? nullptr : &it->second;
    }

    // Replaces a run left over from a turn whose end was not seen; the sink gets no closing events
    // for that one.
    void handle(Runs& runs, const harness::Agent& agent, const ev::TurnStart& start) {
        harness::AgentDescription described = harness::agent::describe(agent);
        Run run;
        // Agent "scout" in turn 2 gets "delegated:scout:2", so each turn is a run of its own.
        run.id = "delegated:" + agent.name() + ":" + std::to_string(start.turn);
        run.display_name = described.member ? described.member->first : agent.name();
        runs.insert_or_assign(agent.name(), std::move(run));
    }
    void handle(Runs& runs, const harness::Agent& agent, const ev::UserMessage& message) {
        start_run(runs, agent, message.text);
    }
    void handle(Runs& runs, const harness::Agent& agent, const ev::Injected& injected) {
        if (injected.origin.kind == kernel::session::InjectionOrigin::Kind::Peer) start_run(runs, agent, injected.text);
    }
    // Blank text is skipped so that it can't wipe the last real reply, which becomes the result at
    // the turn end.
    void handle(Runs& runs, const harness::Agent& agent, const ev::AssistantMessage& message) {
        if (Run* run = find(runs, agent); run && !blank(message.text)) run->last_reply = message.text;
    }
    void handle(Runs& runs, const harness::Agent& agent, const ev::ToolStarted& tool) {
        Run* run = find(runs, agent);
        if (!run || !run->started) return;
        ++run->tool_count;
        send(*run, team::RunToolStarted{run->display_name, tool.call.name, run->tokens, run->tool_count});
    }
    void handle(Runs& runs, const harness::Agent& agent, const ev::Usage& usage) {
        // Sums completion tokens only, and does so even before the run is opened.
        if (Run* run = find(runs, agent)) run->tokens += usage.usage.completion;
    }
    void handle(Runs& runs, const harness::Agent& agent, const ev::TurnEnd& end) {
        auto it = runs.find(agent.name());
        if (it == runs.end()) return;
        // Moved out before the erase, which destroys the map's entry, because the closing sends
        // still need the run.
        Run run = std::move(it->second);
        runs.erase(it);
        if (!run.started) return;
        // Both conditions are needed: a turn that stopped normally but carries an error counts as
        // failed, and the error text replaces the reply's first line as the result.
        const bool success = end.stop == kernel::StopReason::Stopped && !end.error;
        std::string result = end.error ? *end.error : first_line(run.last_reply);
        send(run, team::RunFinished{run.display_name, std::string(kernel::stop_reason_name(end.stop)),
                                    std::move(result), run.tokens, success});
        // The counts cover this one run: success sends 1, 1, 0 and failure 1, 0, 1.
        send(run, team::RunClosed{1, static_cast<std::uint8_t>(success), static_cast<std::uint8_t>(!success)});
    }
    // Takes the event types without a handler above, since visit must compile for each
    // alternative. The exact overloads win over this template.
    template <typename Other>
    void handle(Runs&, const harness::Agent&, const Other&) {}

    // Opens the run at most once per turn, so a second message changes nothing. The sink gets
    // opened, introduced and assigned in that order, the last two with the same introduction.
    void start_run(Runs& runs, const harness::Agent& agent, const std::string& text) {
        Run* run = find(runs, agent);
        if (!run || run->started) return;
        run->started = true;
        harness::AgentDescription described = harness::agent::describe(agent);
        std::string detail;
        if (described.model && described.model->model) detail = *described.model->model;
        const std::uint8_t role = team::role_index(described.member ? described.member->second : std::string());
        team::RunIntroduced intro{run->display_name, std::move(detail), first_line(text), role};
        send(*run, team::RunOpened{});
        send(*run, intro);
        send(*run, team::RunAssigned{intro});
    }

    std::shared_ptr<team::TeamProgressSink> sink_;
    Guarded<Runs> runs_{"team runs poisoned"};
};

}  // namespace team_progress_detail

std::shared_ptr<plexus::Plugin> team_progress_row(std::shared_ptr<team::TeamProgressSink> sink) {
    return harness::policy::make_row(
        {"team-progress", "each delegated agent's turn as the Team events the shipped team panel draws", {}, {"agents"}, {}},
        [sink = std::move(sink)](plexus::Context ctx, const plexus::RowConfig&) -> plexus::Async<Result<void>> {
            if (!sink) co_return ok();  // nobody draws the panel
            auto watcher = std::make_shared<team_progress_detail::Watcher>(sink);
            // A weak handle keeps the subscription from holding the core alive. The callback locks
            // it on each commit and drops the event once the core is gone.
            std::weak_ptr<plexus::PlexusCore> core = ctx.core_handle();
            const plexus::RealmId realm = ctx.realm();
            const std::uint64_t id = harness::event::on_session_commit(
                ctx, [watcher, core, realm](const harness::EventCommitted& e) {
                    auto held = core.lock();
                    if (!held) return;
                    if (auto registry = harness::service::lookup_agents(*held, realm)) watcher->on_commit(*registry, e);
                });
            (void)harness::event::defer_unsubscribe_session_commit(ctx, id);
            co_return ok();
        });
}

}  // namespace quorvel::coding::host_rows
