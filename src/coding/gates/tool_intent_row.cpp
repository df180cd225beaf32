// The `tool-intent` row: every tool schema offers an `intent` property the person reads on the
// call's row; it is stripped from each call before any gate or the tool sees the arguments.
#include <utility>

#include <nlohmann/json.hpp>

#include "coding/gates/gate_rows.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/prompts.hpp"
#include "plexus/core.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::gates {

namespace tool_intent_detail {

constexpr std::string_view kIntentPrompt =
    "Every tool call carries an `intent` argument: one short sentence saying WHY you are making this call — the "
    "purpose, not the mechanics, in the language the person is speaking. It is shown to the person on the call's "
    "own line, so give a reason they would recognise (\"finding where credentials are loaded\", not \"reading a "
    "file\"). Fill it in on every call. This visible tool title is the announcement for a routine action: do not "
    "repeat its purpose in assistant prose immediately before or after the call. Use prose for new findings, "
    "meaningful outcomes, blockers, changed plans, or decisions the person needs to make. During retries, name the "
    "changed condition in the intent instead of repeating the overall goal; report the cause or a change of "
    "approach once when it is useful.";

// The schema with `intent` among its properties; unchanged when it is not an object schema or
// already declares one.
std::optional<std::string> with_intent(const std::string& parameters) {
    nlohmann::ordered_json schema = nlohmann::ordered_json::parse(parameters, nullptr, /*allow_exceptions=*/false);
    if (!schema.is_object()) return std::nullopt;
    if (auto type = schema.find("type"); type != schema.end() && type->is_string() && *type != "object")
        return std::nullopt;
    nlohmann::ordered_json& properties = schema["properties"];
    if (properties.is_null()) properties = nlohmann::ordered_json::object();
    if (!properties.is_object() || properties.contains("intent")) return std::nullopt;
    properties["intent"] = {{"type", "string"}, {"description", "Purpose of this call."}};
    return schema.dump();
}

// The arguments without `intent`; unchanged (byte for byte) when they are not a JSON object or
// hold no `intent`.
std::optional<std::string> without_intent(const std::string& arguments) {
    nlohmann::ordered_json args = nlohmann::ordered_json::parse(arguments, nullptr, /*allow_exceptions=*/false);
    if (!args.is_object() || args.erase("intent") == 0) return std::nullopt;
    try {
        return args.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // text that is not UTF-8 cannot be written back
    }
}

class AddIntent final : public plexus::ChainHandler<harness::LlmRequestChain> {
public:
    plexus::Async<harness::LlmResult> call(harness::LlmRequest request,
                                           plexus::Next<harness::LlmRequestChain> next) override {
        for (kernel::ToolDef& def : request.request.tools)
            if (std::optional<std::string> amended = with_intent(def.parameters)) def.parameters = std::move(*amended);
        co_return co_await plexus::event::run_next(std::move(next), std::move(request));
    }
};

class StripIntent final : public plexus::ChainHandler<harness::ToolBatchChain> {
public:
    plexus::Async<std::vector<kernel::ToolResult>> call(harness::ToolBatch batch,
                                                        plexus::Next<harness::ToolBatchChain> next) override {
        for (kernel::ToolCall& call : batch.calls)
            if (std::optional<std::string> stripped = without_intent(call.arguments)) call.arguments = std::move(*stripped);
        co_return co_await plexus::event::run_next(std::move(next), std::move(batch));
    }
};

plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig&) {
    harness::event::on_request_pipeline(ctx, std::make_shared<AddIntent>(), plexus::Priority::normal);
    harness::event::subscribe_tool_batch(ctx, std::make_shared<StripIntent>(), plexus::Priority::high);
    harness::system_prompt::add_fragment(ctx, "tool-intent", 45, std::string(kIntentPrompt));
    co_return ok();
}

}  // namespace tool_intent_detail

std::shared_ptr<plexus::Plugin> tool_intent_row() {
    return harness::policy::make_row(
        {"tool-intent",
         "every tool call states its reason in one line, shown to the person and stripped before the call runs",
         {},
         {},
         {}},
        [](plexus::Context ctx, const plexus::RowConfig& config) { return tool_intent_detail::mount(std::move(ctx), config); });
}

}  // namespace quorvel::coding::gates

#pragma GCC diagnostic pop
