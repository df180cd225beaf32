// The hooks rows: three handlers over one engine.
#include "coding/host_rows/cc_hooks_rows.hpp"

#include <atomic>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "coding/gates/gate_ask.hpp"
#include "coding/hooks/hook_decision.hpp"
#include "harness/diagnostics.hpp"
#include "harness/gated_tool.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "harness/tool_call_chain.hpp"
#include "harness/tool_exec.hpp"
#include "plexus/config_record.hpp"
#include "plexus/core.hpp"
#include "plexus/event.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::host_rows {

namespace cc_hooks_rows_detail {

namespace hooks = cc_hooks;
using hooks::HookEvent;
using hooks::HookEntry;
using nlohmann::ordered_json;

// Shared by the step handler and the tool-call handler of one registration. Each holds a shared
// pointer to it, so the context and the engine stay alive as long as either handler does.
struct HooksState {
    HooksState(plexus::Context context, std::shared_ptr<parts::HooksEngine> hooks_engine)
        : ctx(std::move(context)), engine(std::move(hooks_engine)) {}
    plexus::Context ctx;
    std::shared_ptr<parts::HooksEngine> engine;
    // Set by the first step that reaches `StepHooks`. It belongs to this state, so a second
    // registration starts with its own flag and runs the session-start hooks again.
    std::atomic<bool> session_started{false};
};

// The directory of the call itself wins; the engine's is used only when the call names none. Pre-
// and post-tool input both go through here, so a hook gets the same rule at both moments.
std::string cwd_of(const parts::HooksEngine& engine, const harness::ToolCallChain& payload) {
    return (payload.working_dir.empty() ? engine.working_dir() : payload.working_dir).string();
}

// Arguments that are not JSON reach the hook as a JSON string; so do arguments nested deeper than
// the strict reader allows, which writing them back out would recurse through.
ordered_json tool_input_of(const std::string& arguments) {
    // For example, the text {"a":1} reaches the hook as an object with the member `a`, while the
    // text `ls -l` fails to parse and reaches it as the JSON string "ls -l".
    Result<ordered_json> parsed = quorvel::json::parse(arguments);
    return parsed ? std::move(*parsed) : ordered_json(arguments);
}

// Called again for each hook, not once per tool call, because an earlier hook may have replaced
// the arguments that become `tool_input`.
std::string pre_tool_input(const parts::HooksEngine& engine, const harness::ToolCallChain& payload) {
    return quorvel::json::dump_compact(ordered_json{{"session_id", engine.session_id()},
                                           {"hook_event_name", hooks::hook_event_name(HookEvent::PreToolUse)},
                                           {"call_id", payload.call.id},
                                           {"tool_name", payload.call.name},
                                           {"tool_input", tool_input_of(payload.call.arguments)},
                                           {"cwd", cwd_of(engine, payload)}});
}

// The event is passed in because success and failure share this shape and differ only in
// `hook_event_name`. `tool_response` is the output as it stands now, with what earlier hooks
// replaced.
std::string post_tool_input(const parts::HooksEngine& engine, HookEvent event, const harness::ToolCallChain& payload,
                            const kernel::ToolResult& result) {
    return quorvel::json::dump_compact(ordered_json{{"session_id", engine.session_id()},
                                           {"hook_event_name", hooks::hook_event_name(event)},
                                           {"call_id", payload.call.id},
                                           {"tool_name", payload.call.name},
                                           {"tool_response", result.output},
                                           {"cwd", cwd_of(engine, payload)}});
}

// Wraps a tool call: the PreToolUse hooks may rewrite its arguments and settle on a decision, then
// the rest of the chain runs, then the post-tool hooks may change the result. A denied call leaves
// before the chain runs, so neither the tool nor the post-tool hooks see it.
class ToolCallHooks final : public plexus::ChainHandler<harness::ToolCallChain> {
public:
    explicit ToolCallHooks(std::shared_ptr<HooksState> state) : state_(std::move(state)) {}

    plexus::Async<kernel::ToolResult> call(harness::ToolCallChain payload,
                                           plexus::Next<harness::ToolCallChain> next) override {
        parts::HooksEngine& engine = *state_->engine;
        const std::string tool = payload.call.name;
        // With no fitting hook this stays Continue, and the call goes on without being marked as
        // allowed.
        kernel::MiddlewareDecision decision = kernel::decision::Continue{};
        for (const HookEntry& hook : engine.hooks_for(HookEvent::PreToolUse, tool)) {
            auto running = hooks::run_hook_checked(engine, hook, pre_tool_input(engine, payload));
            const hooks::HookOutput output = co_await std::move(running);
            const std::optional<hooks::HookAnswer> answer = hooks::parse_decision(output.out);
            // `updated_input` takes precedence over the `args` of a "modify" answer. The change is
            // written into the payload at once, so if the first hook turns A into B, the second
            // hook is given B and the tool runs with whatever the last rewrite left.
            if (answer && answer->updated_input) payload.call.arguments = *answer->updated_input;
            else if (answer && answer->action == "modify" && answer->args) payload.call.arguments = *answer->args;
            decision = hooks::merge_decision(std::move(decision), hooks::pre_tool_output_decision(answer, output, tool));
            // A denial is final: the hooks after it are not started.
            if (std::holds_alternative<kernel::decision::Deny>(decision)) break;
        }
        // Has to come before the Deny test, since asking turns the decision into either Allow or
        // Deny. A refusal by the approver then leaves through the same path as a refusal by a
        // hook.
        if (std::holds_alternative<kernel::decision::Ask>(decision)) decision = co_await ask(payload);
        if (const auto* denied = std::get_if<kernel::decision::Deny>(&decision))
            co_return harness::exec::error_result(payload.call.id, denied->text);
        // Reached by a hook's own Allow and by a question the approver accepted. It must happen
        // before the payload is moved into the chain below; a plain Continue is passed on
        // unmarked.
        if (std::holds_alternative<kernel::decision::Allow>(decision)) gates::mark_allowed(payload);

        // The payload is moved away on the next line, but the post-tool hooks still need the
        // call's id, name and directory. The copy lives in this coroutine's frame, which outlasts
        // the `post_tool_use` call that refers to it.
        harness::ToolCallChain called = payload;
        kernel::ToolResult result = co_await plexus::event::run_next(std::move(next), std::move(payload));
        co_return co_await post_tool_use(engine, called, std::move(result));
    }

private:
    // A hook's question goes to whoever approves calls, under a key no stored grant answers.
    plexus::Async<kernel::MiddlewareDecision> ask(const harness::ToolCallChain& payload) {
        // Prefers the context that is current during the call and falls back to the one the
        // handlers were registered with.
        const plexus::Context ctx = plexus::context::current_or(state_->ctx);
        std::shared_ptr<plexus::Approver> approver = gates::find_approver(ctx);
        kernel::ToolHandle tool = gates::find_tool(ctx, payload.call.name);
        // Without an approver or a known tool the question cannot be put, so the call is denied
        // instead of let through. For a tool named `x` the text is "hook asked for approval,
        // nobody to ask: x".
        if (!approver || !tool)
            co_return kernel::decision::Deny{std::string(kNobodyToAskHook) + payload.call.name};
        // Taken before the handle is moved into `gated_tool`; afterwards `tool` could no longer be
        // asked for its name.
        const std::string label = tool->name();
        auto gated = harness::gated_tool(label, std::move(tool), "", /*rememberable=*/false);
        // The approver is shown the call with the arguments the hooks have rewritten, which are
        // the ones that would run.
        async::Task<plexus::Verdict> asking = approver->approve(payload.call, std::move(gated));
        const plexus::Verdict verdict = co_await std::move(asking);
        if (verdict.refusal) co_return kernel::decision::Deny{*verdict.refusal};
        co_return kernel::decision::Allow{};
    }

    // Runs the hooks for a finished call and returns the result they leave. Replacing the output
    // and blocking are independent: one answer may do both, and an answer that cannot be read does
    // neither.
    plexus::Async<kernel::ToolResult> post_tool_use(parts::HooksEngine& engine, const harness::ToolCallChain& payload,
                                                    kernel::ToolResult result) {
        // Chosen once, from the result of the chain. A block by one of these hooks does not switch
        // the remaining ones to the failure event.
        const HookEvent event = result.is_error ? HookEvent::PostToolUseFailure : HookEvent::PostToolUse;
        std::optional<std::string> blocked;
        for (const HookEntry& hook : engine.hooks_for(event, payload.call.name)) {
            // The input is rebuilt for each hook, so an output replaced by one hook is what the
            // next one gets as `tool_response`.
            auto running = hooks::run_hook_checked(engine, hook, post_tool_input(engine, event, payload, result));
            const hooks::HookOutput output = co_await std::move(running);
            const std::optional<hooks::HookAnswer> answer = hooks::parse_decision(output.out);
            if (!answer) continue;
            if (answer->updated_tool_output) result.output = *answer->updated_tool_output;
            // A block does not end the loop, so later hooks still run, and the last blocking
            // reason replaces earlier ones: with the reasons "a" and then "b", only "b" is
            // reported.
            if (answer->decision == "block") blocked = answer->reason.value_or("blocked by hook");
        }
        // Applied after the loop, so a later hook's replaced output cannot wipe out the reason. An
        // output "done" blocked for "b" becomes "done", a blank line and "b", and the result
        // counts as an error.
        if (blocked) {
            result.output += "\n\n" + *blocked;
            result.is_error = true;
        }
        co_return result;
    }

    std::shared_ptr<HooksState> state_;
};

// Runs before a step: first the session-start hooks, once per state, then the prompt hooks when a
// person wrote the input. The step goes on to the next handler unless a prompt hook blocks it.
class StepHooks final : public plexus::ChainHandler<harness::PreStepChain> {
public:
    explicit StepHooks(std::shared_ptr<HooksState> state) : state_(std::move(state)) {}

    plexus::Async<harness::PreStepChain> call(harness::PreStepChain step,
                                              plexus::Next<harness::PreStepChain> next) override {
        parts::HooksEngine& engine = *state_->engine;
        // `exchange` sets the flag and returns its former value in one operation, so even of two
        // steps arriving together just one sees false. The flag is set before the hooks run, not
        // after they finish.
        if (!state_->session_started.exchange(true)) {
            harness::diagnostics::PrepTimer timer("hook_session_start");
            std::vector<std::string> context = co_await engine.run_session_start();
            harness::prep_timer::returned(timer);
            // Each returned text becomes a reminder of its own, in the order given, before the
            // next handler sees the step.
            for (std::string& text : context)
                step.injections.push_back(harness::Delivery{
                    std::move(text),
                    kernel::session::InjectionOrigin::simple(kernel::session::InjectionOrigin::Kind::Reminder)});
        }
        // A step without input, or with input from another kind of sender, skips the prompt hooks.
        if (step.input && std::holds_alternative<harness::FromPerson>(step.input->sender)) {
            harness::diagnostics::PrepTimer timer("hook_user_prompt_submit");
            std::optional<std::string> blocked = co_await engine.run_user_prompt_submit(step.input->text);
            harness::prep_timer::returned(timer);
            if (blocked) {
                // The step is returned with its refusal and the next handler is not run. Reminders
                // added above stay in it, and as the flag is already set, they are not produced
                // again.
                step.refusal = std::move(blocked);
                co_return step;
            }
        }
        co_return co_await plexus::event::run_next(std::move(next), std::move(step));
    }

private:
    std::shared_ptr<HooksState> state_;
};

// A free coroutine with the engine by value: the parameter is kept in the coroutine's frame, so
// the engine stays alive until the hooks are done, even if the handlers are gone by then.
async::Task<void> run_stop_hooks(std::shared_ptr<parts::HooksEngine> engine, hooks::StopKind kind) {
    co_await engine->run_stop(kind);
}

// Both handlers get the same state, while the turn-end subscription needs just the engine and
// captures that alone.
void register_handlers(const plexus::Context& ctx, std::shared_ptr<parts::HooksEngine> engine) {
    auto state = std::make_shared<HooksState>(ctx, engine);
    harness::event::subscribe_pre_step(ctx, std::make_shared<StepHooks>(state));
    harness::event::subscribe_tool_call(ctx, std::make_shared<ToolCallHooks>(state), plexus::Priority::high);
    plexus::event::on<harness::TurnEnded>(ctx, [engine](const harness::TurnEnded& ended) {
        // Started on its own and not waited for, so the end of the turn is not held up by slow
        // hooks and their outcome does not change it.
        async::spawn(run_stop_hooks(engine, stop_hook_kind(ended.outcome.stop)), "cc-hooks-stop");
    });
}

// Reads the configuration, then the product directories, then calls the loader; an error in either
// of the first two ends the mount before anything is loaded.
plexus::Async<Result<void>> mount_loaded(plexus::Context ctx, plexus::RowConfig config, HooksLoader loader) {
    auto row = plexus::row_config::read_for_mount<CcHooksRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    auto dirs = harness::service::require_product_dirs(ctx.core(), ctx.realm());
    if (!dirs) co_return std::move(dirs).error();
    std::shared_ptr<parts::HooksEngine> engine = loader(row->working_dir, **dirs, row->session_id);
    // Having no hooks is not an error: the mount succeeds and no handler is subscribed, so turns
    // carry no cost for them.
    if (!engine || !engine->has_hooks()) co_return ok();
    register_handlers(ctx, std::move(engine));
    co_return ok();
}

}  // namespace cc_hooks_rows_detail

// A reason without a line of its own falls through to Stopped, and so would one added to the
// enumeration later. An error that hooks should hear about as such needs its own case here.
cc_hooks::StopKind stop_hook_kind(kernel::StopReason reason) {
    if (reason == kernel::StopReason::ProviderError) return cc_hooks::StopKind::ProviderError;
    if (reason == kernel::StopReason::InternalError) return cc_hooks::StopKind::InternalError;
    return cc_hooks::StopKind::Stopped;
}

// The engine must not be null, since the handlers use it without a test. Unlike `cc-hooks`, this
// row also subscribes when the engine holds no hooks.
std::shared_ptr<plexus::Plugin> cc_hooks_host_row(std::shared_ptr<parts::HooksEngine> engine) {
    return harness::policy::make_row(
        {"cc-hooks-host", "run the hooks.json engine the coding runtime loaded, plugin hooks included", {},
         {"approval", "tools"}, {}},
        [engine = std::move(engine)](plexus::Context ctx, const plexus::RowConfig&) -> plexus::Async<Result<void>> {
            cc_hooks_rows_detail::register_handlers(ctx, engine);
            co_return ok();
        });
}

std::shared_ptr<plexus::Plugin> cc_hooks_row(HooksLoader loader) {
    return harness::policy::make_row(
        {"cc-hooks", "run the user's hooks.json at the Claude-Code-compatible moments", {"product-dirs"}, {}, {}},
        [loader = std::move(loader)](plexus::Context ctx, const plexus::RowConfig& config) {
            // The loader is copied into each mount, so every mount loads an engine of its own.
            return cc_hooks_rows_detail::mount_loaded(std::move(ctx), config, loader);
        });
}

}  // namespace quorvel::coding::host_rows

#pragma GCC diagnostic pop
