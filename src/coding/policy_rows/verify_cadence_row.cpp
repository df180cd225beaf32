// The `verify-cadence` row: after the model answers, queue the reminder when the scan says so.
#include "coding/policy_rows/verify_cadence_row.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "base/env.hpp"
#include "coding/policy_rows/cadence_scan.hpp"
#include "coding/policy_rows/execution_policy_row.hpp"
#include "harness/agent.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "plexus/config_record.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::policy_rows {

namespace verify_cadence_detail {

// Spots a model answer that ends a turn while edited code is still unchecked, and queues one
// reminder for the agent. Mounting registers the hook only when `force` is set. On each request
// the messages are scanned first, then the rest of the chain runs, and its result decides whether
// the scan leads to a nudge. The result itself is passed back unchanged. The last queued marker
// and index persist between calls under a mutex.
class VerifyCadenceHook final : public plexus::ChainHandler<harness::LlmRequestChain> {
public:
    VerifyCadenceHook(VerifyCadenceRow config, plexus::Context ctx, std::optional<std::string> home)
        : config_(std::move(config)), ctx_(std::move(ctx)), home_(std::move(home)) {}

    plexus::Async<harness::LlmResult> call(harness::LlmRequest request,
                                           plexus::Next<harness::LlmRequestChain> next) override {
        // Judged before the request goes on, so the conversation need not be kept for after it.
        std::optional<CadenceScan> unchecked = unchecked_edit(request.request.messages);
        harness::LlmResult result = co_await plexus::event::run_next(std::move(next), std::move(request));
        const auto* reply = std::get_if<harness::LlmReply>(&result);
        // A failed request leaves `reply` null, a reply with tool calls is still working, and a
        // truncated one is not a finished answer, so none of these is nudged.
        if (unchecked && reply && reply->tool_calls.empty() && !reply->truncated) remind_once(*unchecked);
        co_return result;
    }

private:
    // The scan when the conversation ends on an edit nobody checked or was reminded of.
    std::optional<CadenceScan> unchecked_edit(const std::vector<kernel::Message>& messages) const {
        // Any non-zero restriction found in the messages silences the row before the scan is made.
        if (latest_restriction(messages) != 0) return std::nullopt;
        std::optional<std::string_view> home;
        if (home_) home = *home_;
        CadenceScan scan = scan_cadence(messages, config_.working_dir, home);
        if (!scan.marker || scan.verified) return std::nullopt;
        // This catches a nudge the messages already hold; `remind_once` catches one that was
        // queued but is not in them yet.
        if (nudge_already_given(messages, scan.person_index, *scan.marker)) return std::nullopt;
        return scan;
    }

    // Marker and index must both match to count as a repeat: after marker M at index 4, M at index
    // 4 is dropped, but M at index 7 is queued again. The pair is recorded before delivery is
    // tried, so a nudge that finds no agent is not retried for it.
    void remind_once(const CadenceScan& scan) {
        {
            // The lock covers only the compare and store; agent lookup and the inbox push run
            // outside it.
            std::lock_guard lock(mutex_);
            if (queued_marker_ == scan.marker && queued_index_ == scan.person_index) return;
            queued_marker_ = scan.marker;
            queued_index_ = scan.person_index;
        }
        queue_nudge();
    }

    void queue_nudge() const {
        const plexus::Context ctx = plexus::context::current_or(ctx_);
        harness::AgentRef owner = harness::agent::lookup_realm_agent(ctx);
        if (!owner) return;
        auto registry = harness::service::lookup_agents(ctx.core(), ctx.realm());
        if (!registry) return;
        // The realm's agent supplies only the name; the entry goes to whichever agent the registry
        // holds under it now.
        harness::AgentRef live = harness::agent::find_agent(*registry, owner->name());
        if (!live) return;
        harness::agent::push_inbox_entry(
            *live, harness::InboxMessage{std::string(kVerifyNudge), {}, {}, {}, harness::NudgeMarker{}});
    }

    VerifyCadenceRow config_;
    plexus::Context ctx_;
    std::optional<std::string> home_;
    std::mutex mutex_;
    // Empty until the first nudge, so the first scan with a marker never matches.
    std::optional<std::string> queued_marker_;
    std::optional<std::size_t> queued_index_;
};

plexus::Async<Result<void>> mount_verify_cadence(plexus::Context ctx, const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<VerifyCadenceRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    // Mounting still succeeds here, with no hook registered.
    if (!row->force) co_return ok();
    std::optional<std::string> home;
    // HOME is read once, at mount; when unset, the scan gets no home directory.
    if (auto value = process_env().get("HOME")) home = std::string(*value);
    harness::event::on_request_pipeline(ctx, std::make_shared<VerifyCadenceHook>(std::move(*row), ctx, std::move(home)),
                                        plexus::Priority::high);
    co_return ok();
}

}  // namespace verify_cadence_detail

std::shared_ptr<plexus::Plugin> verify_cadence_row() {
    return harness::policy::make_row(
        {"verify-cadence", "ask the model to check code it edited and walked away from", {}, {}, {}},
        [](plexus::Context ctx, const plexus::RowConfig& config) {
            return verify_cadence_detail::mount_verify_cadence(std::move(ctx), config);
        });
}

}  // namespace quorvel::coding::policy_rows

#pragma GCC diagnostic pop
