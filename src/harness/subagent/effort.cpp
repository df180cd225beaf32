// The effort handlers of a delegated agent's realm.
#include "harness/subagent/effort.hpp"

#include "harness/describe.hpp"
#include "plexus/chain.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::subagent {

namespace {

// Gives a delegated agent its own reasoning effort through two subscriptions that `apply_effort`
// makes together: a request handler that overwrites the effort option, and a description handler.
// The request handler holds only a constant level, so concurrent calls share no changing state.
class MemberEffort final : public plexus::ChainHandler<LlmRequestChain> {
public:
    explicit MemberEffort(kernel::ReasoningEffort level) : level_(level) {}
    plexus::Async<LlmResult> call(LlmRequest request, plexus::Next<LlmRequestChain> next) override {
        // Has to happen before `run_next`, which takes the request over; handlers further down the
        // chain see this level.
        request.request.options.reasoning_effort = level_;
        co_return co_await plexus::event::run_next(std::move(next), std::move(request));
    }

private:
    const kernel::ReasoningEffort level_;
};

}  // namespace

std::shared_ptr<plexus::ChainHandler<LlmRequestChain>> effort_on_request(kernel::ReasoningEffort level) {
    return std::make_shared<MemberEffort>(level);
}

std::array<plexus::LedgerTicket, 2> apply_effort(const plexus::Context& ctx, kernel::ReasoningEffort level,
                                                 std::string session_id) {
    plexus::LedgerTicket on_request = event::on_request_pipeline(ctx, effort_on_request(level), plexus::Priority::high);
    const std::uint64_t id = event::subscribe_describe(ctx, effort_on_describe(level, std::move(session_id)));
    // A describe subscription is known by a number, so it is wrapped in a ticket to let the caller
    // withdraw both alike.
    return {std::move(on_request), event::defer_unsubscribe_describe(ctx, id)};
}

}  // namespace quorvel::harness::subagent

#pragma GCC diagnostic pop
