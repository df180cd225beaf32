// The proactive compaction trigger: compacts before a request once the last prompt has grown past a
// share of the context window, each kind of compaction at most once per agent and turn.
#include <map>

#include "base/guarded.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/compaction_rows.hpp"
#include "harness/plugins/recovery.hpp"
#include "harness/request_inputs.hpp"
#include "harness/session.hpp"
#include "plexus/core.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::compaction {

namespace trigger_detail {

// Before each model request, the handler here compares the agent's last prompt size with a share
// of the window and an optional token limit. Past either one, it has the realm's compaction
// provider shorten the session, commits the result and rebuilds the request before passing it on.
// A per-agent record of attempts, shared by concurrent requests behind a lock, stops repeated
// tries. Compaction is optional at each step: without an agent, a provider or a result, the
// request goes on as it was.
struct Attempts {
    std::uint64_t turn = 0;
    bool tried[2] = {false, false};  // without a model, with one
};

class ProactiveTrigger final : public plexus::ChainHandler<LlmRequestChain> {
public:
    ProactiveTrigger(plexus::Context ctx, float threshold, std::optional<std::uint32_t> token_limit)
        : ctx_(std::move(ctx)), threshold_(threshold), token_limit_(token_limit) {}

    plexus::Async<LlmResult> call(LlmRequest request, plexus::Next<LlmRequestChain> next) override {
        const plexus::Context ctx = recovery::request_context(request, ctx_);
        AgentRef agent = agent::realm_owner(ctx.core(), ctx.realm());
        std::shared_ptr<CompactionProvider> provider = service::lookup_compaction(ctx.core(), ctx.realm());
        if (agent && provider) {
            // The request is taken by reference so that compaction can rebuild it in place; it
            // lives in this coroutine's frame, which outlasts the await.
            auto compacting = compact_if_due(ctx, agent, std::move(provider), request);
            co_await std::move(compacting);
        }
        LlmResult result = co_await plexus::event::run_next(next, request);
        co_return result;
    }

private:
    async::Task<void> compact_if_due(const plexus::Context& ctx, AgentRef agent,
                                     std::shared_ptr<CompactionProvider> provider, LlmRequest& request) {
        const std::uint32_t window = realm_window(ctx);
        const std::uint32_t tokens = session::last_prompt_tokens(*agent->session());
        if (tokens == 0) co_return;
        // With a threshold of 0.75 and a window of 200000, 150000 tokens is already enough. A
        // window of 0 means unknown, and then just the token limit can trigger.
        const bool over_share = window != 0 && static_cast<float>(tokens) >= threshold_ * static_cast<float>(window);
        const bool over_limit = token_limit_ && tokens >= *token_limit_;
        if (!over_share && !over_limit) {
            // Back under both limits, the agent's attempts are forgotten, so the next crossing
            // starts with both kinds untried.
            attempts_.lock()->erase(agent->id());
            co_return;
        }
        CompactionRequest asked;
        asked.kind = ProactiveCompaction{window == 0 ? 0.0F : static_cast<float>(tokens) / static_cast<float>(window)};
        asked.window = window;
        asked.tokens = tokens;
        // Asked before the attempt is recorded, because the answer picks the flag: a model-free
        // try does not use up the summarising one.
        const bool with_model = provider->will_summarize(*agent, asked);
        const std::uint64_t turn = agent->session()->turn();
        bool already = false;
        {
            // The flag is set under the lock and before the compaction runs, so a second request
            // cannot start the same kind meanwhile, and a failed try counts too. The scope ends
            // before the await, so the lock is not held across a suspension.
            auto held = attempts_.lock();
            auto [it, fresh] = held->try_emplace(agent->id(), Attempts{turn, {false, false}});
            if (it->second.turn != turn) it->second = Attempts{turn, {false, false}};
            bool& flag = it->second.tried[with_model ? 1 : 0];
            already = flag;
            flag = true;
        }
        if (already) co_return;
        if (with_model)
            recovery::commit_notice(ctx, kernel::session::NoticeKind::Compacting, std::string(kSummarizingDetail));
        auto compacting = provider->compact(agent, std::move(asked));
        std::optional<CompactionFacts> facts = co_await std::move(compacting);
        if (!facts) co_return;
        session::commit_compaction_facts(ctx.core(), ctx.realm(), *agent->session(), *facts);
        // The request was assembled from the history before compaction, so it has to be built
        // again after the facts are committed.
        recovery::reassemble_request(request, ctx);
    }

    plexus::Context ctx_;
    float threshold_;
    std::optional<std::uint32_t> token_limit_;
    quorvel::Guarded<std::map<std::uint64_t, Attempts>> attempts_{"compaction attempts poisoned"};
};

}  // namespace trigger_detail

std::uint32_t realm_window(const plexus::Context& ctx) {
    auto llm = service::lookup_llm(ctx.core(), ctx.realm());
    // A missing service and a service without a backend both read as 0, which callers treat as an
    // unknown window.
    return llm && llm->backend() ? llm->backend()->context_window() : 0;
}

void pressure_policy(const plexus::Context& ctx, float threshold, std::optional<std::uint32_t> token_limit) {
    event::on_request_pipeline(ctx, std::make_shared<trigger_detail::ProactiveTrigger>(ctx, threshold, token_limit));
}

}  // namespace quorvel::harness::compaction

#pragma GCC diagnostic pop
