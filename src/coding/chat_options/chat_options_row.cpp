// The `chat-options` row's mount and its request handler.
#include "coding/chat_options/chat_options_row.hpp"

#include <utility>

#include "harness/commands.hpp"
#include "harness/describe.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "kernel/effort.hpp"
#include "plexus/config_record.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::chat_options {

namespace {

// Supplies configured model options wherever a request leaves them unset. Mounting turns the row
// into one ChatOptions and uses it twice: a command subscriber fills in the effort of a command's
// description, and this handler fills requests before the rest of the chain sees them. Values
// already stated win in both places. A row that configures nothing registers neither.
class ChatOptionsHandler final : public plexus::ChainHandler<harness::LlmRequestChain> {
public:
    explicit ChatOptionsHandler(kernel::ChatOptions configured) : configured_(std::move(configured)) {}

    plexus::Async<harness::LlmResult> call(harness::LlmRequest request,
                                           plexus::Next<harness::LlmRequestChain> next) override {
        // Has to come before run_next: the request is moved into the chain there, and later
        // handlers should see the filled options.
        fill_unset(request.request.options, configured_);
        co_return co_await plexus::event::run_next(std::move(next), std::move(request));
    }

private:
    kernel::ChatOptions configured_;
};

// Tests whether an option is present, not its value, so a temperature of 0 still counts as set.
bool any_set(const kernel::ChatOptions& options) {
    return options.reasoning_effort || options.max_tokens || options.temperature || options.reasoning_loop_guard;
}

plexus::Async<Result<void>> mount_chat_options(plexus::Context ctx, const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<ChatOptionsRow>(ctx, config);
    // An unreadable row ends the mount with its error before anything is registered.
    if (!row) co_return std::move(row).error();
    const kernel::ChatOptions configured = configured_options(*row);
    if (configured.reasoning_effort) {
        // Copied out so that the subscriber owns its level; `configured` is gone once this
        // coroutine ends.
        const kernel::ReasoningEffort level = *configured.reasoning_effort;
        harness::event::subscribe_command(ctx, [level](const harness::CommandRan& ran) {
            auto description = ran.description.lock();
            if (!description->effort) description->effort = level;
        });
    }
    // With nothing to fill, the request pipeline gets no extra handler.
    if (any_set(configured))
        harness::event::on_request_pipeline(ctx, std::make_shared<ChatOptionsHandler>(configured),
                                            plexus::Priority::high);
    co_return ok();
}

}  // namespace

// Runs once per mount, so the effort word is parsed there and not again for each request.
kernel::ChatOptions configured_options(const ChatOptionsRow& row) {
    kernel::ChatOptions out;
    if (row.reasoning_effort) out.reasoning_effort = kernel::parse_effort_level(*row.reasoning_effort);
    out.max_tokens = row.max_tokens;
    out.temperature = row.temperature;
    if (const auto& guard = row.reasoning_loop_guard)
        out.reasoning_loop_guard = kernel::ReasoningLoopConfig{guard->enabled, guard->min_period, guard->max_period,
                                                               guard->min_repeats, guard->min_repeated_chars};
    return out;
}

void fill_unset(kernel::ChatOptions& options, const kernel::ChatOptions& configured) {
    // Each option is decided on its own: a request that states only a temperature keeps it and
    // still takes the configured max_tokens.
    if (!options.reasoning_effort) options.reasoning_effort = configured.reasoning_effort;
    if (!options.max_tokens) options.max_tokens = configured.max_tokens;
    if (!options.temperature) options.temperature = configured.temperature;
    // The guard is filled as one unit; a request with its own guard gets none of the configured
    // periods or counts.
    if (!options.reasoning_loop_guard) options.reasoning_loop_guard = configured.reasoning_loop_guard;
}

std::shared_ptr<plexus::Plugin> chat_options_row() {
    // The lambda captures nothing, so the settings come from the config handed over at each mount.
    return harness::policy::make_row(
        {"chat-options", "the person's reasoning effort, max tokens and temperature on every request", {}, {}, {}},
        [](plexus::Context ctx, const plexus::RowConfig& config) {
            return mount_chat_options(std::move(ctx), config);
        });
}

}  // namespace quorvel::coding::chat_options

#pragma GCC diagnostic pop
