// The record-built hooks engine and the runs every engine shares.
#include "coding/hooks/hooks_engine.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/async/timeout.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "coding/hooks/hook_command.hpp"
#include "coding/hooks/hook_decision.hpp"

namespace quorvel::coding::cc_hooks {

namespace hooks_engine_detail {

using nlohmann::ordered_json;

// Runs the hooks of a set of records at session start, on a submitted prompt and at the end of a
// turn, one after another in record order. Each run selects its hooks, sends them the same JSON
// input, and goes through run_hook_checked, which calls back into the engine to verify a plugin
// hook before running it. What comes back is read differently per event: session start gathers
// context, a prompt stops at the first refusal, and the stop run ignores the output.
ordered_json input_head(const parts::HooksEngine& engine, HookEvent event) {
    return ordered_json{{"session_id", engine.session_id()}, {"hook_event_name", hook_event_name(event)}};
}

// SessionStart and UserPromptSubmit hooks add context through `additionalContext`, or by printing
// plain text and exiting with 0.
std::optional<std::string> context_of(const HookOutput& output) {
    const std::string_view trimmed = text::trim(output.out);
    if (trimmed.empty()) return std::nullopt;
    // Only text that looks like an object is parsed, so ordinary printed context does not set off
    // the warning in parse_decision.
    if (trimmed.front() == '{') {
        std::optional<HookAnswer> answer = parse_decision(trimmed);
        // A readable answer is final even without additionalContext; otherwise its raw JSON would
        // be added as context below.
        if (answer) return answer->additional_context;
    }
    // Text that starts with a brace but is no JSON object also ends here and counts as plain text.
    // Any other exit code, or none, drops it.
    if (output.exit_code == 0) return std::string(trimmed);
    return std::nullopt;
}

class RecordEngine final : public parts::HooksEngine, public std::enable_shared_from_this<RecordEngine> {
public:
    explicit RecordEngine(EngineRecords records) : records_(std::move(records)) {}

    bool has_hooks() const override { return !records_.hooks.empty(); }
    std::string session_id() const override { return records_.session_id; }
    std::filesystem::path working_dir() const override { return records_.working_dir; }

    std::vector<HookSpec> hooks_for(HookEvent event, std::string_view tool_name) const override {
        return select_hooks(records_.hooks, event, tool_name);
    }

    async::Task<HookOutput> run_hook(const HookSpec& hook, std::string input) override {
        co_return co_await collect_hook_output(hook, records_.working_dir, std::move(input));
    }

    async::Task<std::optional<std::string>> verify_plugin_hook(const HookSpec& hook) override {
        // In this result a text means rejected and none means accepted, so an engine without a
        // verifier refuses plugin hooks.
        if (!records_.verify_plugin) co_return std::string("no verifier for plugin hooks");
        co_return co_await records_.verify_plugin(hook);
    }

    async::Task<std::vector<std::string>> run_session_start() override {
        std::vector<std::string> context;
        ordered_json input = input_head(*this, HookEvent::SessionStart);
        input["source"] = "startup";
        input["cwd"] = records_.working_dir.string();
        // hooks_for returns copies, and the loop keeps that vector alive across each co_await, so
        // the reference the running hook holds stays valid. The empty tool name makes select_hooks
        // skip the matcher.
        for (const HookSpec& hook : hooks_for(HookEvent::SessionStart, "")) {
            const HookOutput output = co_await run_hook_checked(*this, hook, input.dump());
            if (std::optional<std::string> added = context_of(output); added && !added->empty())
                context.push_back(std::move(*added));
        }
        co_return context;
    }

    async::Task<std::optional<std::string>> run_user_prompt_submit(std::string prompt) override {
        ordered_json input = input_head(*this, HookEvent::UserPromptSubmit);
        input["prompt"] = std::move(prompt);
        input["cwd"] = records_.working_dir.string();
        for (const HookSpec& hook : hooks_for(HookEvent::UserPromptSubmit, "")) {
            const HookOutput output = co_await run_hook_checked(*this, hook, input.dump());
            if (std::optional<HookAnswer> answer = parse_decision(output.out)) {
                // The first block ends the run, and later hooks are not started. Any other JSON
                // answer moves on to the next hook without a look at the exit code.
                if (answer->decision == "block")
                    co_return answer->reason.value_or(std::string(kPromptBlocked));
                continue;
            }
            // When exit_two_reason finds a broken command it returns none, and the loop goes on as
            // if the hook had not objected.
            if (output.exit_code == 2)
                if (std::optional<std::string> reason = exit_two_reason(output.out, output.err))
                    co_return reason->empty() ? std::string(kPromptBlocked) : std::move(*reason);
        }
        co_return std::nullopt;
    }

    async::Task<void> run_stop(StopKind kind) override {
        // Both error kinds share the StopFailure event; hooks tell them apart by the "error" field
        // set below.
        const HookEvent event = kind == StopKind::Stopped ? HookEvent::Stop : HookEvent::StopFailure;
        ordered_json input = input_head(*this, event);
        if (event == HookEvent::Stop) input["stop_hook_active"] = false;
        else input["error"] = kind == StopKind::ProviderError ? "provider_error" : "internal_error";
        input["cwd"] = records_.working_dir.string();
        for (const HookSpec& hook : hooks_for(event, "")) (void)co_await run_hook_checked(*this, hook, input.dump());
    }

private:
    EngineRecords records_;
};

}  // namespace hooks_engine_detail

std::string_view hook_event_name(HookEvent event) {
    switch (event) {
        case HookEvent::PreToolUse: return "PreToolUse";
        case HookEvent::PostToolUse: return "PostToolUse";
        case HookEvent::PostToolUseFailure: return "PostToolUseFailure";
        case HookEvent::SessionStart: return "SessionStart";
        case HookEvent::SessionEnd: return "SessionEnd";
        case HookEvent::UserPromptSubmit: return "UserPromptSubmit";
        case HookEvent::Stop: return "Stop";
        case HookEvent::StopFailure: return "StopFailure";
    }
    // Reached only by a value cast from outside the enumerators. Leaving out a default case lets
    // the compiler warn when a new event has no name here.
    return "PreToolUse";
}

std::shared_ptr<parts::HooksEngine> engine_from_records(EngineRecords records) {
    return std::make_shared<hooks_engine_detail::RecordEngine>(std::move(records));
}

std::shared_ptr<parts::HooksEngine> load_hooks_engine(const std::filesystem::path& working_dir,
                                                      const config::ProductDirs& /*dirs*/,
                                                      const std::optional<std::string>& session_id) {
    EngineRecords records;
    records.working_dir = working_dir;
    // Without an id the hooks still receive session_id, as an empty string.
    records.session_id = session_id.value_or("");
    return engine_from_records(std::move(records));
}

// The order of the records is kept, which decides whose refusal comes first. An empty tool name
// selects by event alone, so a matcher on a session or prompt hook has no effect.
std::vector<HookSpec> select_hooks(const std::vector<HookSpec>& hooks, HookEvent event, std::string_view tool_name) {
    std::vector<HookSpec> out;
    for (const HookSpec& hook : hooks)
        if (hook.event == event && (tool_name.empty() || matcher_matches(hook.matcher, tool_name))) out.push_back(hook);
    return out;
}

async::Task<HookOutput> run_hook_checked(parts::HooksEngine& engine, const HookSpec& hook, std::string input) {
    if (hook.plugin_root) {
        // Verification gets the hook's full timeout for itself, and the command's own limit starts
        // afresh afterwards: with the default of 60 seconds, a plugin hook can take about 120 in
        // all.
        auto verified = co_await async::with_timeout(hook.timeout, engine.verify_plugin_hook(hook));
        std::optional<std::string> rejected;
        // The outer layer is empty when time ran out; the inner one holds the verifier's reason,
        // or none if it accepted.
        if (!verified) rejected = std::string(kVerificationTimedOut);
        else if (*verified) rejected = "plugin verification failed: " + **verified;
        if (rejected) {
            QV_WARN("cc_hooks", "plugin hook rejected: " + *rejected);
            HookOutput blocked;
            // The rejection is shaped like a hook's own refusal, so callers need no separate path:
            // parse_decision reads the block and its reason, and run_user_prompt_submit returns
            // that reason. The command itself is never started.
            blocked.out = nlohmann::ordered_json{{"decision", "block"}, {"reason", *rejected}}.dump();
            blocked.exit_code = 2;
            co_return blocked;
        }
    }
    co_return co_await engine.run_hook(hook, std::move(input));
}

}  // namespace quorvel::coding::cc_hooks
