// The handle rows' mount: the driver's queues, the shared state, the agent and its runner, and the
// seams through which the tree reaches the driver.
#include "harness/handle/row.hpp"

#include <chrono>
#include <utility>

#include "harness/events.hpp"
#include "harness/handle/agent_handle.hpp"
#include "harness/handle/approvals.hpp"
#include "harness/handle/handle_ui.hpp"
#include "harness/handle/questions.hpp"
#include "harness/handle/runner.hpp"
#include "harness/handle/tool_driver.hpp"
#include "harness/plugins/approval_gate.hpp"
#include "harness/seams.hpp"
#include "plexus/error.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness::handle {

namespace {

// An agent that leaves, or starts stopping, stops waiting for its answers.
void subscribe_releases(const plexus::Context& ctx, const std::shared_ptr<HandleShared>& shared) {
    // The handlers hold the state weakly, so these subscriptions do not keep it alive; once it is
    // gone they do nothing.
    std::weak_ptr<HandleShared> weak = shared;
    auto left = [weak](const AgentWorldChanged& e) {
        if (auto s = weak.lock()) s->release_for(e.note.session_id);
    };
    event::defer_unsubscribe_agent_world(ctx, event::subscribe_agent_world(ctx, std::move(left)));
    auto stopping = [weak](const AgentStatusChanged& e) {
        // Other status changes leave the agent's open requests waiting.
        if (e.note.status != AgentStatus::Stopping) return;
        if (auto s = weak.lock()) s->release_for(e.note.session_id);
    };
    event::defer_unsubscribe_agent_status(ctx, event::subscribe_agent_status(ctx, std::move(stopping)));
}

// One class serves both rows. `approvals_` decides the id and the declared seams, and is handed on
// to `mount`, so the lists here have to agree with what `mount` fills in each case.
class HandlePlugin final : public plexus::Plugin {
public:
    explicit HandlePlugin(bool approvals) : approvals_(approvals) {}
    std::string_view id() const override { return approvals_ ? "ui-handle" : "ui-handle-questions"; }
    std::vector<std::string_view> requires_seams() const override { return {"agents", "agent-loop"}; }
    std::vector<std::string_view> uses() const override {
        // The row that fills "approval" also names it here, together with "grants"; the
        // questions-only row leaves both out.
        if (approvals_) return {"tools", "llm", "compaction", "approval", "session-defaults", "grants", "commands"};
        return {"tools", "llm", "compaction", "session-defaults", "commands"};
    }
    std::vector<std::string_view> fills() const override {
        if (approvals_) return {"ui", "agent-handle", "user-questions", "approval", "tool-driver"};
        return {"ui", "agent-handle", "user-questions", "tool-driver"};
    }
    std::string_view description() const override {
        return approvals_ ? "drive this harness through the AgentHandle protocol the shipped UIs speak"
                          : "the AgentHandle protocol, asking the driver questions; approvals are the tree's own rows";
    }
    plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig& config) override {
        return handle_row::mount(std::move(ctx), config, approvals_);
    }

private:
    bool approvals_;
};

}  // namespace

namespace handle_row {

// Builds outward from the queues: shared state, questions and approvals first, then the agent and
// its runner, and last the seams that hand the driver its end.
plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig& config, bool approvals) {
    auto row = plexus::row_config::read_for_mount<HandleRow>(ctx, config);
    if (!row) co_return std::move(row).error();

    // Messages run from the driver to the runner, events from the harness to the driver. In each
    // pair `first` is the sending end and `second` the receiving one.
    auto messages = async::make_unbounded_channel<frontend::FrontEndMessage>();
    auto events = async::make_unbounded_channel<frontend::FrontEndEvent>();
    // Gets its own copy of the event sender, so requests to the driver travel in the same queue as
    // the runner's events.
    auto shared = std::make_shared<HandleShared>(events.first, ctx, std::chrono::seconds(row->ask_timeout_secs));
    subscribe_releases(ctx, shared);

    auto questions = plexus::service::fill<plexus::seams::UserQuestionsSeam>(ctx, questions_service(shared));
    // Until the agent exists, a failure can simply be returned; after that it has to go through
    // `refused`.
    if (!questions) co_return std::move(questions).error();
    // Without approvals neither the service nor the gate is installed here, which leaves both to
    // the tree's other rows.
    if (approvals) {
        auto approver = plexus::service::fill<plexus::seams::Approval>(ctx, approval_service(shared));
        if (!approver) co_return std::move(approver).error();
        approval::subscribe_gate(ctx, plexus::Priority::normal);
    }

    std::shared_ptr<AgentRegistry> registry = service::lookup_agents(ctx.core(), ctx.realm());
    if (!registry) co_return plexus::PlexusError::not_provided("agents").to_error();
    AgentSpec spec = agent::spec_from_session_defaults(ctx);
    Result<AgentRef> created = co_await agent::create(std::move(spec), registry, ctx);
    if (!created) co_return std::move(created).error();
    AgentRef agent = std::move(*created);

    // The runner gets the receiver and only a downgraded sender, so that it does not itself keep
    // the message queue open. The strong senders go to the `AgentHandle` and to `HandleUi`, which
    // gives its own up when it runs.
    RunnerQueues queues{std::move(messages.second), messages.first.downgrade(), events.first, std::nullopt};
    runner::spawn(ctx, agent, std::move(queues), shared, /*owns_driver=*/true);

    // A refused fill takes the agent away again: a failed mount leaves no agent behind.
    auto refused = [&registry, &agent](Error error) {
        agent::remove(*registry, agent->id());
        return error;
    };
    auto driver = plexus::service::fill<harness::seams::ToolDriverSeam>(
        ctx, std::make_shared<HandleToolDriver>(agent->name(), shared));
    if (!driver) co_return refused(std::move(driver).error());
    // Joins the two ends made below: the sender goes into the `AgentHandle`, the receiver into
    // `HandleUi`, whose `run` waits on it until the driver lets go.
    auto done = async::make_oneshot<std::monostate>();
    auto slot = std::make_shared<HandleSlot>(
        AgentHandle{messages.first, std::move(events.second), std::move(done.first)});
    auto handed = plexus::service::fill<seams::AgentHandleSeam>(ctx, std::move(slot));
    if (!handed) co_return refused(std::move(handed).error());
    // The last use of the message sender, which is moved so that no further copy of it stays
    // behind in this frame.
    auto ui = plexus::service::fill<plexus::seams::UiSeam>(
        ctx, std::make_shared<HandleUi>(std::move(messages.first), std::move(done.second)));
    if (!ui) co_return refused(std::move(ui).error());
    co_return ok();
}

std::shared_ptr<plexus::Plugin> plugin() { return std::make_shared<HandlePlugin>(/*approvals=*/true); }
std::shared_ptr<plexus::Plugin> questions_plugin() { return std::make_shared<HandlePlugin>(/*approvals=*/false); }

}  // namespace handle_row

}  // namespace quorvel::harness::handle
