// The `schedule_wakeup` tool: argument reading, the delay clamp and the hand-off to the runtime.
#include "coding/runtime/schedule_wakeup_tool.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "capabilities/tools/tool_args.hpp"

namespace quorvel::coding::runtime {

namespace schedule_wakeup_detail {

namespace args = capabilities::tools::tool_args;

// Turns a tool call's JSON into a wakeup request for the runtime and answers at once with text for
// the model. A call passes the loop flag, then the argument parser, then the delay clamp, and ends
// as one message on the wakeup channel. Nothing is sent until the earlier steps have passed, and
// each refusal comes back as an error result, not as an exception. The loop flag is shared with
// its owner through an atomic, so it is read afresh on each call.
kernel::ToolResult wakeup_output(std::string text, bool is_error) {
    return kernel::ToolResult{{}, std::move(text), {}, is_error};
}

// An unsigned 32-bit count: a negative, fractional or too large number is refused.
Result<std::uint32_t> read_u32(const args::Json& value) {
    // Both 0 and 4294967295 pass here. 4294967296 falls through to the next test, which also holds
    // for unsigned numbers, so it gets the message naming the refused value, as -5 does. 1.5 is no
    // integer and ends as a type error.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    }
    if (value.is_number_integer())
        return Error(ErrorKind::invalid_data, "invalid value: integer `" + value.dump() + "`, expected u32");
    return args::invalid_type(value, "u32");
}

}  // namespace schedule_wakeup_detail

Result<WakeupArgs> parse_wakeup_args(std::string_view text) {
    namespace d = schedule_wakeup_detail;
    const d::args::Json value = QV_TRY(d::args::parse(text));
    const auto reader =
        QV_TRY(d::args::RecordReader::open(value, "WakeupArgs", {"delay_seconds", "reason", "prompt"}, 3));
    WakeupArgs out;
    // Fields are read in schema order and the first failure returns, so one call reports one bad
    // argument even when several are wrong.
    out.delay_seconds = QV_TRY(d::read_u32(reader.get("delay_seconds")));
    out.reason = QV_TRY(reader.string("reason"));
    out.prompt = QV_TRY(reader.string("prompt"));
    return out;
}

// Out-of-range delays are moved to the nearer bound instead of being refused: 5 becomes 60, 7200
// becomes 3600, and 90 stays.
std::uint32_t clamp_wakeup_delay(std::uint32_t seconds) {
    return std::clamp(seconds, kMinWakeupDelaySecs, kMaxWakeupDelaySecs);
}

std::string ScheduleWakeupTool::description() const {
    // The bounds in this text are written out by hand, so they must be changed together with the
    // two delay constants.
    return "Schedule when to resume work in a self-paced /loop. ONLY call inside a /loop.\n\n"
           "After this turn's work, if the task still needs another pass, call this to set the next wakeup; if the "
           "task is done or no longer needs to run, do NOT call it \u2014 the loop ends.\n\n"
           "The runtime clamps delay_seconds to [60, 3600].";
}

nlohmann::ordered_json ScheduleWakeupTool::input_schema() const {
    nlohmann::ordered_json schema = nlohmann::ordered_json::object();
    schema["type"] = "object";
    schema["properties"] = {{"delay_seconds", {{"type", "integer"}}},
                            {"reason", {{"type", "string"}}},
                            {"prompt", {{"type", "string"}}}};
    // This order is also the order of values when the arguments come as an array.
    schema["required"] = nlohmann::ordered_json::array({"delay_seconds", "reason", "prompt"});
    return schema;
}

kernel::ToolResult ScheduleWakeupTool::run(std::string_view arguments) {
    namespace d = schedule_wakeup_detail;
    // A missing flag counts as no active loop. The test precedes parsing, so outside a loop even
    // malformed arguments get this answer.
    if (!loop_active_ || !loop_active_->load(std::memory_order_acquire))
        return d::wakeup_output("schedule_wakeup is only available inside an active /loop turn", true);
    auto parsed = parse_wakeup_args(arguments);
    if (!parsed) return d::wakeup_output("schedule_wakeup: invalid arguments: " + parsed.error().to_string() + ".", true);
    const std::uint32_t delay = clamp_wakeup_delay(parsed->delay_seconds);
    // The reason is copied because it is needed again for the reply, after the request has been
    // handed over; the prompt is not, so it is moved.
    std::string reason = parsed->reason;
    if (wakeups_.try_send(WakeupRequest{std::move(parsed->prompt), reason, delay}) == async::TrySend::closed)
        return d::wakeup_output("schedule_wakeup runtime channel is closed", true);
    // The reply names the clamped delay, so a model that asked for 5 reads 60.
    return d::wakeup_output("Will resume in " + std::to_string(delay) + "s: " + reason, false);
}

boost::asio::awaitable<kernel::ToolResult> ScheduleWakeupTool::execute(std::string arguments,
                                                                       const kernel::ToolContext&) {
    co_return run(arguments);
}

}  // namespace quorvel::coding::runtime
