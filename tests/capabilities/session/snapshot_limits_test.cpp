// The stored conversation limits, each at both sides, in their checking order.
#include "capabilities/session/snapshot_limits.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "capabilities/session/store_error.hpp"

namespace quorvel::capabilities::session {
namespace {

using kernel::Message;
using kernel::SessionSnapshot;

// Turns the validation result into a string, empty for an accepted snapshot, so that both sides of
// each limit can be compared with the exact message. One test walks the size limits of the message
// fields, the other the order of the checks: version, then message count, then the contents.
std::string failure(const SessionSnapshot& s) {
    auto r = validate_snapshot(s);
    return r ? "" : r.error().message();
}

TEST(ValidateSnapshot, EachLimitAtBothSides) {
    const std::size_t k8 = 8388608;
    struct Case {
        const char* kind;
        std::function<void(Message&, std::size_t)> set;
        std::size_t limit;
    };
    // "tool call id" appears twice because a message holds ids in two places, its own field and
    // its list of calls. Image data has four times the common limit, 33554432 against 8388608.
    const Case cases[] = {
        {"message text", [](Message& m, std::size_t n) { m.text.assign(n, 'x'); }, k8},
        {"tool call id", [](Message& m, std::size_t n) { m.tool_call_id = std::string(n, 'x'); }, k8},
        {"message reasoning", [](Message& m, std::size_t n) { m.reasoning = std::string(n, 'x'); }, k8},
        {"tool call id", [](Message& m, std::size_t n) { m.tool_calls = {{std::string(n, 'x'), "t", "{}"}}; }, k8},
        {"tool name", [](Message& m, std::size_t n) { m.tool_calls = {{"c", std::string(n, 'x'), "{}"}}; }, k8},
        {"tool arguments", [](Message& m, std::size_t n) { m.tool_calls = {{"c", "t", std::string(n, 'x')}}; }, k8},
        {"image media type", [](Message& m, std::size_t n) { m.images = {{std::string(n, 'x'), ""}}; }, k8},
        {"image base64", [](Message& m, std::size_t n) { m.images = {{"image/png", std::string(n, 'x')}}; }, 33554432},
        {"reasoning block text", [](Message& m, std::size_t n) { m.reasoning_blocks = {{std::string(n, 'x'), {}, {}}}; }, k8},
        {"reasoning opaque payload",
         [](Message& m, std::size_t n) { m.reasoning_blocks = {{"", std::string(n, 'x'), {}}}; }, k8},
        {"reasoning provider", [](Message& m, std::size_t n) { m.reasoning_blocks = {{"", {}, std::string(n, 'x')}}; }, k8},
    };
    for (const auto& c : cases) {
        SessionSnapshot s;
        // The long value goes into the second message, so a check that looked at the first alone
        // would fail the test.
        s.messages.resize(2);
        c.set(s.messages[1], c.limit);
        EXPECT_EQ(failure(s), "") << c.kind;
        // The setter replaces the earlier value, so the same snapshot goes from just allowed to
        // one byte too many.
        c.set(s.messages[1], c.limit + 1);
        EXPECT_EQ(failure(s), std::string(c.kind) + " exceeds " + std::to_string(c.limit) +
                                  " bytes/items (actual " + std::to_string(c.limit + 1) + ")");
    }
}

TEST(ValidateSnapshot, VersionThenCountBeforeAnyMessage) {
    SessionSnapshot s;
    s.messages.resize(100000);
    EXPECT_EQ(failure(s), "");
    s.messages.resize(100001);
    // This text is one byte over its own limit, yet the message count is what gets reported.
    s.messages[0].text.assign(8388609, 'x');
    EXPECT_EQ(failure(s), "snapshot messages exceeds 100000 bytes/items (actual 100001)");
    // The snapshot now breaks all three rules, and the version is reported first.
    s.version = 2;
    EXPECT_EQ(failure(s), "snapshot schema v2 > supported v1");
}

}  // namespace
}  // namespace quorvel::capabilities::session
