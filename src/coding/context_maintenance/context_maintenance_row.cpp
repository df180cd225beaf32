// The `context-maintenance` row: before each model request, redundant recent tool results are sent
// shorter, each rewrite committed to the session log first so that a resumed conversation matches.
#include "coding/context_maintenance/context_maintenance_row.hpp"

#include <map>

#include "base/log.hpp"
#include "coding/context_maintenance/maintenance_plan.hpp"
#include "harness/agent.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/recovery.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "kernel/message_assembly.hpp"
#include "plexus/core.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::context_maintenance {

namespace row_detail {

using harness::LlmRequest;
using harness::LlmRequestChain;
using harness::LlmResult;
namespace mev = kernel::session::ev;

// Shortens redundant tool results in a request before it is sent, keeping the session log in step.
// ContextMaintenance::call plans rewrites over the request's messages, and match_log keeps those
// that the session's own conversation plans identically. Matched carries them through two steps in
// fixed order: the commit to the log, then the edit of the request. Without a match the request
// goes on unchanged; a cancelled agent stops it after the commit.
struct Matched {
    std::size_t index = 0;  // into the request's messages
    std::uint64_t seq = 0;  // the tool result's record
    std::string text;
};

// The request's rewrites whose message the committed log plans the same way, by call id and text.
// The log's conversation is the session's kept one, so a request does not assemble the whole log.
std::vector<Matched> match_log(const std::vector<kernel::Message>& sent, const std::vector<PlannedRewrite>& wanted,
                               const harness::Session& session) {
    // The indexes in `planned` point into this list, which the shared pointer keeps alive for the
    // comparison below.
    const std::shared_ptr<const std::vector<kernel::Message>> logged = harness::session::conversation(session);
    const std::vector<PlannedRewrite> planned = plan_rewrites(*logged);
    if (planned.empty()) return {};
    std::map<std::string, std::uint64_t> result_seq;
    harness::session::for_each_event(session, [&](const harness::LogRecord& r) {
        // When a call id occurs in several records, the last one wins.
        if (const auto* t = std::get_if<mev::ToolResultLogged>(&r.event)) result_seq[t->call_id] = r.seq;
    });
    std::vector<Matched> out;
    for (const PlannedRewrite& rewrite : wanted) {
        const kernel::Message& m = sent[rewrite.index];
        // Positions may differ between request and log, so messages are paired by call id. Both
        // the present text and the planned text must agree too; otherwise the log would record a
        // rewrite of text it does not hold.
        const bool in_log = std::any_of(planned.begin(), planned.end(), [&](const PlannedRewrite& p) {
            const kernel::Message& l = (*logged)[p.index];
            return l.tool_call_id == m.tool_call_id && l.text == m.text && p.text == rewrite.text;
        });
        auto seq = result_seq.find(m.tool_call_id.value_or(""));
        // A rewrite also needs the record's seq, since the commit addresses records by it.
        if (in_log && seq != result_seq.end()) out.push_back({rewrite.index, seq->second, rewrite.text});
    }
    return out;
}

class ContextMaintenance final : public plexus::ChainHandler<LlmRequestChain> {
public:
    explicit ContextMaintenance(plexus::Context ctx) : ctx_(std::move(ctx)) {}

    plexus::Async<LlmResult> call(LlmRequest request, plexus::Next<LlmRequestChain> next) override {
        std::vector<kernel::Message>& messages = request.request.messages;
        const std::vector<PlannedRewrite> wanted = plan_rewrites(messages);
        // The agent is looked up only when there is something to rewrite. Without an agent nothing
        // matches, and the request passes through as it came.
        harness::AgentRef agent = wanted.empty() ? nullptr : find_agent(request);
        std::vector<Matched> matched;
        if (agent) matched = match_log(messages, wanted, *agent->session());
        if (!matched.empty()) {
            harness::Session& log = *agent->session();
            std::vector<kernel::session::RewrittenText> texts;
            std::uint64_t saved = 0;
            for (const Matched& m : matched) {
                // A full copy with only the text replaced, so the two estimates differ by the text
                // alone.
                kernel::Message shorter = messages[m.index];
                shorter.text = m.text;
                const std::uint32_t before = kernel::message::estimate_tokens(messages[m.index]);
                const std::uint32_t after = kernel::message::estimate_tokens(shorter);
                // Guards the unsigned subtraction: 120 before and 40 after adds 80, while 40
                // before and 45 after adds 0 instead of wrapping.
                saved += before > after ? before - after : 0;
                texts.push_back({m.seq, m.text});
            }
            const plexus::Context ctx = harness::recovery::request_context(request, ctx_);
            // `texts` is moved away here, so the edit of the request below reads from `matched`.
            harness::session::commit(ctx.core(), ctx.realm(), log, mev::MessagesRewritten{log.turn(), std::move(texts)});
            // Checked after the commit: a cancelled agent's request ends here with an error and
            // does not reach the rest of the chain, while the committed rewrites stay in the log.
            if (harness::agent::is_cancelled(*agent)) {
                harness::LlmRequestError stopped;
                stopped.message = std::string(kCancelledBeforeDispatch);
                co_return LlmResult(std::move(stopped));
            }
            QV_INFO("quorvel::context", "committed recent context cleanup", {"rewrites", matched.size()},
                    {"tokens_saved", saved});
            // The indexes still hold, as no message has been added or removed since planning.
            for (const Matched& m : matched) messages[m.index].text = m.text;
        }
        LlmResult result = co_await plexus::event::run_next(next, request);
        co_return result;
    }

private:
    // Null for a request without a session or a realm without an agents service; call then leaves
    // the request alone.
    harness::AgentRef find_agent(const LlmRequest& request) const {
        if (!request.session) return nullptr;
        auto agents = harness::service::lookup_agents(ctx_.core(), ctx_.realm());
        return agents ? harness::agent::find_agent(*agents, request.session->id()) : nullptr;
    }

    plexus::Context ctx_;
};

plexus::Async<Result<void>> mount_maintenance(plexus::Context ctx) {
    // The handler gets its own copy of the context, which it needs for agent lookups long after
    // the mount has ended.
    harness::event::on_request_pipeline(ctx, std::make_shared<ContextMaintenance>(ctx), plexus::Priority::high);
    co_return ok();
}

}  // namespace row_detail

std::shared_ptr<plexus::Plugin> context_maintenance_row() {
    return harness::policy::make_row(
        {"context-maintenance", "keep original tool facts for presentation, shorten redundant recent model context", {},
         {"agents"}, {}},
        [](plexus::Context ctx, const plexus::RowConfig&) { return row_detail::mount_maintenance(std::move(ctx)); });
}

}  // namespace quorvel::coding::context_maintenance

#pragma GCC diagnostic pop
