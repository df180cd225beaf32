// The `round-cap` and `token-budget` rows: a turn ends after a round budget, a deadline or a prompt size.
#include <limits>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "harness/agent.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/agent_state.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "harness/tool_call_chain.hpp"
#include "plexus/config_record.hpp"
#include "plexus/core.hpp"
#include "plexus/row_records.hpp"
#include "plexus/scope.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::turn_budget {

namespace {

using kernel::StopReason;

// Ends a turn early when a round closes, through two independent handlers subscribed to the
// round-end event. A handler answers with a stop reason, or with nothing when it has no objection
// to another round. The round handler may pause to ask through the tool driver whether to go on,
// and remembers the rounds granted per agent behind a mutex; the token handler keeps only its
// limit. The mount functions read a row's configuration and subscribe the handler, and the row
// factories wrap them as plugins.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// Extra rounds allowed to one agent; the turn number lets a later turn recognise the grant as
// stale.
struct Grant {
    std::uint64_t turn = 0;
    std::uint32_t extra = 0;
};

class RoundCap final : public RoundEndHandler {
public:
    RoundCap(plexus::Context ctx, const plexus::RoundCapRow& row)
        : ctx_(std::move(ctx)), max_seconds_(row.max_seconds), max_rounds_(row.max_rounds), checkpoint_(row.checkpoint) {}

    plexus::Async<std::optional<StopReason>> decide(const RoundEnd& round) override {
        // With no work pending neither limit applies, so a turn that finishes on its last allowed
        // round is not reported as cut off.
        if (!round.work_pending) co_return std::nullopt;
        if (max_rounds_ != 0) {
            // The lookups below use the realm of the context current at this call, and the mount's
            // own context only when there is none.
            std::optional<plexus::Context> now = plexus::context::current();
            const plexus::Context ctx = now ? *now : ctx_;
            AgentRef owner = checkpoint_ ? agent::realm_owner(ctx.core(), ctx.realm()) : nullptr;
            std::uint32_t budget = max_rounds_;
            if (owner) {
                // This lock ends with its block, so the mutex is not held while the question below
                // is awaited.
                std::lock_guard lock(mutex_);
                if (auto it = grants_.find(owner->name()); it != grants_.end()) {
                    // With a cap of 20 and 20 extra rounds the budget is 40; a grant from another
                    // turn is erased and the budget stays 20.
                    if (it->second.turn == round.turn) budget = saturating_add(max_rounds_, it->second.extra);
                    else grants_.erase(it);
                }
            }
            if (round.step >= budget) {
                if (!checkpoint_ || !owner) co_return StopReason::MaxRounds;
                auto driver = service::lookup_tool_driver(ctx.core(), ctx.realm());
                std::shared_ptr<DriverAsker> asker = driver ? driver->asker(owner->name()) : nullptr;
                // With nobody to ask, the checkpoint behaves as a hard cap.
                if (!asker) co_return StopReason::MaxRounds;
                nlohmann::ordered_json payload = {{"round", round.step}, {"cap", budget}, {"base", max_rounds_}};
                auto asking = asker->ask("round_cap_checkpoint", std::move(payload));
                nlohmann::json answer = co_await std::move(asking);
                // Only the JSON boolean true under `continue` extends the turn; a missing key, the
                // string "true" or the number 1 counts as a refusal.
                const bool go_on = answer.is_object() && answer.contains("continue") && answer["continue"] == true;
                if (!go_on) {
                    // The agent is looked up again after the wait, so a cancelled one ends as
                    // Cancelled and not as out of rounds.
                    auto registry = service::lookup_agents(ctx.core(), ctx.realm());
                    AgentRef found = registry ? agent::find_agent(*registry, owner->name()) : nullptr;
                    if (found && agent::cancel_token(*found).is_cancelled()) co_return StopReason::Cancelled;
                    co_return StopReason::MaxRounds;
                }
                std::lock_guard lock(mutex_);
                // An existing grant is kept and added to, so approvals accumulate: with a cap of
                // 20, the first moves the budget to 40 and the second to 60.
                auto [it, fresh] = grants_.try_emplace(owner->name(), Grant{round.turn, 0});
                it->second.extra = saturating_add(it->second.extra, max_rounds_);
                // Runs with the mutex still held, because it is handed the grant map itself.
                sweeper_.after_insert(grants_, ctx_);
            }
        }
        // Also reached after an approval, which extends the rounds but not the time. Elapsed time
        // is cut to whole seconds, so 59.9 s does not reach a limit of 60.
        if (max_seconds_ != 0 &&
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(round.elapsed).count()) >=
                max_seconds_)
            co_return StopReason::StoppedByPolicy;
        co_return std::nullopt;
    }

private:
    plexus::Context ctx_;
    std::uint64_t max_seconds_;
    std::uint32_t max_rounds_;
    bool checkpoint_;
    // Guards `grants_` and the sweeper's use of it.
    std::mutex mutex_;
    std::map<std::string, Grant, std::less<>> grants_;  // by the agent's session id
    agent_state::Sweeper sweeper_;
};

class TokenBudget final : public RoundEndHandler {
public:
    explicit TokenBudget(std::uint32_t limit) : limit_(limit) {}
    plexus::Async<std::optional<StopReason>> decide(const RoundEnd& round) override {
        // Zero turns the limit off. Reaching it exactly is enough: with a limit of 1000, 999
        // prompt tokens pass and 1000 end the turn.
        if (limit_ == 0 || round.prompt_tokens < limit_) co_return std::nullopt;
        co_return StopReason::StoppedByPolicy;
    }

private:
    std::uint32_t limit_;
};

plexus::Async<Result<void>> mount_round_cap(plexus::Context ctx, const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<plexus::RoundCapRow>(ctx, config);
    // An unreadable configuration fails the mount before anything is subscribed.
    if (!row) co_return std::move(row).error();
    event::subscribe_round_end(ctx, std::make_shared<RoundCap>(ctx, *row));
    co_return ok();
}

plexus::Async<Result<void>> mount_token_budget(plexus::Context ctx, const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<plexus::TokenBudgetRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    event::subscribe_round_end(ctx, std::make_shared<TokenBudget>(row->max_prompt_tokens));
    co_return ok();
}

}  // namespace

}  // namespace quorvel::harness::turn_budget

namespace quorvel::harness::policy {

// `decide` looks both named services up when it needs them and copes with either being absent.
std::shared_ptr<plexus::Plugin> round_cap_row() {
    return make_row({"round-cap", "end a turn after a round budget or a wall-clock deadline", {}, {"tool-driver", "agents"},
                     {}},
                    [](plexus::Context ctx, const plexus::RowConfig& config) {
                        return turn_budget::mount_round_cap(std::move(ctx), config);
                    });
}

std::shared_ptr<plexus::Plugin> token_budget_row() {
    return make_row({"token-budget", "end a turn once it has spent enough prompt tokens", {}, {}, {}},
                    [](plexus::Context ctx, const plexus::RowConfig& config) {
                        return turn_budget::mount_token_budget(std::move(ctx), config);
                    });
}

}  // namespace quorvel::harness::policy

#pragma GCC diagnostic pop
