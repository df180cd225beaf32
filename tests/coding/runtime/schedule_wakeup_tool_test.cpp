// The loop wake-up tool: the delay clamp, both argument forms, its refusals and what reaches the
// runtime's channel.
#include "coding/runtime/schedule_wakeup_tool.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "support/run_awaitable.hpp"

namespace quorvel::coding::runtime {
namespace {

constexpr std::string_view kInvalidPrefix = "schedule_wakeup: invalid arguments: ";

// Stands in for the runtime: the tool gets the sending end and the rig keeps the receiving one, so
// a test sees exactly what a call would have handed over. The loop flag is shared by pointer and
// can be flipped after the tool was built.
struct WakeupToolRig {
    WakeupToolRig() {
        auto [sender, receiver] = async::make_unbounded_channel<WakeupRequest>();
        received.emplace(std::move(receiver));
        // `loop_active` is declared further down but has its value already, as member initialisers
        // run before the constructor's body.
        tool = std::make_shared<ScheduleWakeupTool>(std::move(sender), loop_active);
    }
    // Runs the tool to completion before returning, so `sent()` can be checked straight afterwards
    // without waiting.
    kernel::ToolResult call(std::string arguments) {
        return quorvel::testing::run_awaitable(tool->execute(std::move(arguments), kernel::ToolContext{}));
    }
    // Does not block, and takes the request off the channel: a second call after one request gives
    // nothing.
    std::optional<WakeupRequest> sent() { return received->try_recv(); }

    std::shared_ptr<std::atomic<bool>> loop_active = std::make_shared<std::atomic<bool>>(true);
    // Optional so that a test can destroy the receiving end alone while the tool keeps its sender.
    std::optional<async::Receiver<WakeupRequest>> received;
    std::shared_ptr<ScheduleWakeupTool> tool;
};

// Out-of-range delays are adjusted, not refused: 59 becomes 60, 61 is kept, 100000 becomes 3600.
// The last row is the largest value of 32 unsigned bits and is still accepted; one more is an
// invalid argument.
TEST(ScheduleWakeup, DelaysAreClampedToOneMinuteToOneHour) {
    struct Case {
        // Kept as text and spliced into the JSON, so the digits reach the tool exactly as written.
        const char* delay;
        std::uint32_t sent;
    };
    for (const Case& c : {Case{"0", 60}, Case{"59", 60}, Case{"61", 61}, Case{"3600", 3600}, Case{"100000", 3600},
                          Case{"4294967295", 3600}}) {
        SCOPED_TRACE(c.delay);
        WakeupToolRig rig;
        const auto result = rig.call(std::string(R"({"delay_seconds":)") + c.delay +
                                     R"(,"reason":"waiting for CI","prompt":"check the build"})");
        EXPECT_FALSE(result.is_error);
        // The answer names the clamped delay, so the model learns when it will really resume.
        EXPECT_EQ(result.output, "Will resume in " + std::to_string(c.sent) + "s: waiting for CI");
        const auto request = rig.sent();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->delay_seconds, c.sent);
        EXPECT_EQ(request->reason, "waiting for CI");
        EXPECT_EQ(request->prompt, "check the build");
        EXPECT_FALSE(rig.sent()) << "one call sends one request";
    }
}

// The array is positional: delay, then reason, then prompt. Swapping the two strings would still
// parse, which is why both are checked.
TEST(ScheduleWakeup, TheArrayFormTakesExactlyTheThreeValuesInOrder) {
    WakeupToolRig rig;
    const auto result = rig.call(R"([120, "next pass", "run the tests again"])");
    EXPECT_FALSE(result.is_error) << result.output;
    EXPECT_EQ(result.output, "Will resume in 120s: next pass");
    const auto request = rig.sent();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->prompt, "run the tests again");
    EXPECT_EQ(request->reason, "next pass");

    // Unknown keys of the object form are ignored.
    EXPECT_FALSE(rig.call(R"({"prompt":"p","extra":[1],"reason":"r","delay_seconds":60})").is_error);
    // The keys also came in reverse order, so the object form goes by name alone.
    EXPECT_TRUE(rig.sent());
}

// Covers wrong sign, fraction, overflow, wrong type, missing and repeated fields, arrays one short
// and one too long, and text that is no object at all. Each is an error result behind the same
// prefix.
TEST(ScheduleWakeup, InvalidArgumentsAreReportedWithTheReadersMessageAndSendNothing) {
    struct Case {
        const char* arguments;
        const char* message;  // the reader's message after the prefix; empty = any
    };
    const Case cases[] = {
        {R"({"delay_seconds":-1,"reason":"r","prompt":"p"})", "invalid value: integer `-1`, expected u32."},
        {R"({"delay_seconds":1.5,"reason":"r","prompt":"p"})", ""},
        {R"({"delay_seconds":4294967296,"reason":"r","prompt":"p"})",
         "invalid value: integer `4294967296`, expected u32."},
        {R"({"delay_seconds":"60","reason":"r","prompt":"p"})", ""},
        {R"({"delay_seconds":60,"reason":"r"})", "missing field `prompt`."},
        {R"({"delay_seconds":60,"reason":"r","reason":"again","prompt":"p"})", ""},
        {R"({"delay_seconds":60,"reason":7,"prompt":"p"})", ""},
        {R"([120, "r"])", ""},
        {R"([120, "r", "p", "x"])", ""},
        {R"("120")", ""},
        {"{", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        // A new rig for each row, so a request wrongly sent by one case cannot show up in the
        // next.
        WakeupToolRig rig;
        const auto result = rig.call(c.arguments);
        EXPECT_TRUE(result.is_error);
        ASSERT_TRUE(result.output.starts_with(kInvalidPrefix)) << result.output;
        if (*c.message) EXPECT_EQ(result.output.substr(kInvalidPrefix.size()), c.message);
        EXPECT_FALSE(rig.sent());
    }
    WakeupToolRig rig;
    const auto repeated = rig.call(R"({"delay_seconds":60,"reason":"r","reason":"again","prompt":"p"})");
    // Many JSON parsers silently keep one of two equal keys, so the repeat has to be caught
    // explicitly. Only the part naming the field is pinned.
    EXPECT_NE(repeated.output.find("duplicate field `reason`"), std::string::npos) << repeated.output;
}

// The flag is looked at before anything else, so even text that is not JSON gets the refusal and
// not a parse error.
TEST(ScheduleWakeup, OutsideALoopTurnEvenValidArgumentsAreRefused) {
    WakeupToolRig rig;
    rig.loop_active->store(false);
    const auto result = rig.call(R"({"delay_seconds":120,"reason":"r","prompt":"p"})");
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, "schedule_wakeup is only available inside an active /loop turn");
    EXPECT_FALSE(rig.sent());
    // The refusal comes before the arguments are read.
    EXPECT_EQ(rig.call("not json").output, "schedule_wakeup is only available inside an active /loop turn");

    // The same tool now accepts the call: the flag is read on each call, not once at construction.
    rig.loop_active->store(true);
    EXPECT_FALSE(rig.call(R"({"delay_seconds":120,"reason":"r","prompt":"p"})").is_error);
}

// The arguments are valid and the loop is active, so the failed send is the only thing left to go
// wrong. It must not be answered with a promise to resume.
TEST(ScheduleWakeup, AClosedRuntimeChannelIsReported) {
    WakeupToolRig rig;
    rig.received.reset();  // the runtime dropped its receiving end
    const auto result = rig.call(R"({"delay_seconds":120,"reason":"r","prompt":"p"})");
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, "schedule_wakeup runtime channel is closed");
}

TEST(ScheduleWakeup, TheDefinitionTheModelSees) {
    WakeupToolRig rig;
    const kernel::ToolDef def = kernel::tool_def(*rig.tool);
    EXPECT_EQ(def.name, "schedule_wakeup");
    EXPECT_EQ(def.description,
              "Schedule when to resume work in a self-paced /loop. ONLY call inside a /loop.\n\n"
              "After this turn's work, if the task still needs another pass, call this to set the next wakeup; if "
              "the task is done or no longer needs to run, do NOT call it \u2014 the loop ends.\n\n"
              "The runtime clamps delay_seconds to [60, 3600].");
    // Compared as compact text, so the order of the properties counts as well as their content.
    EXPECT_EQ(json::dump_compact(rig.tool->input_schema()),
              R"({"type":"object","properties":{"delay_seconds":{"type":"integer"},"reason":{"type":"string"},)"
              R"("prompt":{"type":"string"}},"required":["delay_seconds","reason","prompt"]})");
    const std::string arguments = R"({"delay_seconds":60})";
    // The key is the argument text unchanged, even though these arguments lack two required
    // fields: it is not parsed first.
    EXPECT_EQ(rig.tool->permission_key(arguments), arguments);
    EXPECT_FALSE(rig.tool->is_mutating(arguments));
    // Not read-only, though the line above says not mutating either: the two answers are separate,
    // and one cannot be derived from the other.
    EXPECT_FALSE(rig.tool->is_read_only());
    EXPECT_FALSE(rig.tool->keeps_full_output());
    EXPECT_FALSE(rig.tool->is_parallel_safe(arguments));
    EXPECT_FALSE(rig.tool->grant_scope(arguments));
}

}  // namespace
}  // namespace quorvel::coding::runtime
