// The `kernel-middleware` row: a tool-call handler that asks a middleware before and after a call.
#include "coding/host_rows/kernel_middleware_row.hpp"

#include <utility>
#include <variant>

#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "harness/tool_call_chain.hpp"
#include "harness/tool_exec.hpp"
#include "harness/toolbox.hpp"
#include "plexus/config_record.hpp"
#include "plexus/core.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::host_rows {

namespace kernel_middleware_detail {

namespace decision = kernel::decision;

// The outcome a decision answers the call with, or none when the call goes on.
std::optional<kernel::ToolResult> answer_for(const kernel::MiddlewareDecision& decided, const kernel::ToolCall& call,
                                             harness::ToolCallChain& payload) {
    if (std::holds_alternative<decision::Continue>(decided)) return std::nullopt;
    if (std::holds_alternative<decision::Allow>(decided)) {
        // Changes the caller's payload in place. The caller then passes that payload on, so the
        // handlers after this one find the call marked as allowed.
        payload.approved = static_cast<std::uint8_t>(harness::Approval::Allowed);
        return std::nullopt;
    }
    // Nobody stands behind this bridge to answer a question, so an ask refuses the call.
    if (const auto* ask = std::get_if<decision::Ask>(&decided))
        return harness::exec::error_result(call.id,
                                           ask->reason ? *ask->reason
                                                       : "`" + call.name + "` needs approval nobody can give here");
    if (const auto* deny = std::get_if<decision::Deny>(&decided)) return harness::exec::error_result(call.id, deny->text);
    if (const auto* refuse = std::get_if<decision::Refuse>(&decided))
        return harness::exec::error_result(call.id, refuse->text);
    // Reached when the tests above have ruled out the other kinds; `std::get` throws if the
    // decision is not a `Replace`, so a new kind needs its own branch before this line. The
    // replacement text also goes through `error_result`, like a refusal.
    return harness::exec::error_result(call.id, std::get<decision::Replace>(decided).output);
}

// Stands around the rest of the tool-call chain. `before_call` may answer the call itself, in
// which case neither the later handlers nor `after_call` run; otherwise `after_call` sees the
// outcome and may add a note.
class MiddlewareHandler final : public plexus::ChainHandler<harness::ToolCallChain> {
public:
    MiddlewareHandler(plexus::Context ctx, kernel::MiddlewareHandle middleware)
        : ctx_(std::move(ctx)), middleware_(std::move(middleware)) {}

    plexus::Async<kernel::ToolResult> call(harness::ToolCallChain payload,
                                           plexus::Next<harness::ToolCallChain> next) override {
        kernel::ToolHandle tool;
        // The tool is looked up on each call, so it is the one registered at that moment. Without
        // a toolbox, or with an unknown name, `tool` stays null.
        if (auto toolbox = harness::service::lookup_tools(ctx_.core(), ctx_.realm()))
            tool = harness::seams::toolbox_find(*toolbox, payload.call.name);
        // With no tool found, `before_call` is skipped but the call still goes down the chain, and
        // `after_call` is then handed a null tool.
        if (tool) {
            // Built for the question alone: the working directory and the call id come from the
            // payload, while the cancel token is a new one.
            const kernel::ToolContext fresh{payload.working_dir, nullptr, async::CancelToken(), payload.call.id};
            // A copy, so the call shown to the middleware and used in the answer does not depend
            // on the payload, which `answer_for` may alter.
            const kernel::ToolCall call = payload.call;
            kernel::MiddlewareDecision decided = co_await middleware_->before_call(call, tool, fresh);
            if (std::optional<kernel::ToolResult> answered = answer_for(decided, call, payload)) co_return *answered;
        }
        kernel::ToolResult outcome = co_await plexus::event::run_next(std::move(next), std::move(payload));
        std::optional<std::string> note = co_await middleware_->after_call(outcome, tool);
        if (note) {
            // A note marks the outcome as an error even if the tool succeeded: output `done` with
            // note `tests fail` becomes `done`, a blank line and `tests fail`. Without a note the
            // outcome keeps its own error flag.
            outcome.output += "\n\n" + *note;
            outcome.is_error = true;
        }
        co_return outcome;
    }

private:
    plexus::Context ctx_;
    kernel::MiddlewareHandle middleware_;
};

plexus::Async<Result<void>> mount(std::shared_ptr<MiddlewareRegistry> registry, plexus::Context ctx,
                                  const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<KernelMiddlewareRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    kernel::MiddlewareHandle middleware = registry->find(row->middleware);
    if (!middleware)
        co_return Error(ErrorKind::not_found, "the host registered no middleware named `" + row->middleware + "`");
    // Subscribed only after the configuration has been read and the middleware found, so a failed
    // mount leaves no handler. The row's `prepend` picks high priority over normal.
    harness::event::subscribe_tool_call(ctx, std::make_shared<MiddlewareHandler>(ctx, std::move(middleware)),
                                        row->prepend ? plexus::Priority::high : plexus::Priority::normal);
    co_return ok();
}

}  // namespace kernel_middleware_detail

std::shared_ptr<plexus::Plugin> kernel_middleware_row(std::shared_ptr<MiddlewareRegistry> registry) {
    return harness::policy::make_row(
        {"kernel-middleware", "a tool middleware the coding runtime built, on tools/execute", {"tools"}, {}, {}},
        [registry = std::move(registry)](plexus::Context ctx, const plexus::RowConfig& config) {
            // Copies the shared pointer, which keeps the registry available for a later mount.
            return kernel_middleware_detail::mount(registry, std::move(ctx), config);
        });
}

}  // namespace quorvel::coding::host_rows

#pragma GCC diagnostic pop
