// The tool interface defaults, the never-grant sentinel and the registry.
#include "kernel/tool.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kernel/run_awaitable.hpp"

namespace quorvel::kernel {
namespace {

// Overrides what these tests need and leaves the remaining slots to AgentTool, so the defaults can
// be checked on it. Its permission key and its output repeat the input, which makes it visible
// what was passed in.
class EchoTool : public AgentTool {
public:
    EchoTool(std::string name, std::string description = "echoes")
        : name_(std::move(name)), description_(std::move(description)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    nlohmann::ordered_json input_schema() const override {
        // Each inner list that starts with a string and a value becomes an object member. The
        // order given here is the order in the definition text that the registry test compares.
        return {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};
    }
    std::string permission_key(std::string_view arguments) const override {
        return std::string(arguments);
    }
    // The context is taken by reference and used when the coroutine runs, so the caller must keep
    // it alive until the result is there. The arguments are passed by value and live in the
    // coroutine itself.
    boost::asio::awaitable<ToolResult> execute(std::string arguments,
                                               const ToolContext& context) override {
        // A context may come without parts, so progress is reported only when someone is there to
        // receive it.
        if (context.parts) context.parts->progress("echoing");
        co_return ToolResult{"", context.working_dir.string() + ":" + arguments, {},
                             context.cancel.is_cancelled()};
    }

private:
    std::string name_;
    std::string description_;
};

class GatedTool : public EchoTool {
public:
    using EchoTool::EchoTool;
    // The sentinel begins with a zero byte, so it has to be copied with its length. Treated as a C
    // string, it would end at once and give an empty key.
    std::string permission_key(std::string_view) const override { return std::string(kNeverGrant); }
};

struct RecordingParts : ToolCallParts {
    std::vector<std::string> seen;
    // Stores a copy, because the view passed in need not outlive the call.
    void progress(std::string_view text) override { seen.emplace_back(text); }
};

TEST(AgentTool, DefaultsOfTheOptionalSlots) {
    EchoTool tool("echo");
    EXPECT_FALSE(tool.is_mutating("{}"));
    EXPECT_FALSE(tool.is_read_only());
    EXPECT_FALSE(tool.keeps_full_output());
    EXPECT_FALSE(tool.is_parallel_safe("{}"));
    EXPECT_EQ(tool.grant_scope("{}"), std::nullopt);
    // Even a result that reports a cancelled run does not make the default ask for a stop.
    EXPECT_EQ(tool.stop_after_result(ToolResult{"1", std::string(kCancelledWhileRunning), {}, true}),
              std::nullopt);
    EXPECT_EQ(tool.permission_key("{\"a\":1}"), "{\"a\":1}");
}

TEST(AgentTool, NeverGrantSentinelIsTwelveBytesWithLeadingZero) {
    EXPECT_EQ(kNeverGrant.size(), 12u);
    EXPECT_EQ(kNeverGrant[0], '\0');
    EXPECT_EQ(kNeverGrant.substr(1), "never-grant");
    GatedTool gated("gated");
    EXPECT_EQ(gated.permission_key("anything"), kNeverGrant);
    // The leading zero byte keeps the sentinel apart from ordinary text. EchoTool, for instance,
    // returns its arguments as the key, and the arguments "never-grant" still would not match it.
    EXPECT_NE(gated.permission_key("x"), "never-grant");
}

TEST(AgentTool, ExecuteGetsTheLentContext) {
    EchoTool tool("echo");
    auto parts = std::make_shared<RecordingParts>();
    ToolContext ctx{"/work/dir", parts, async::CancelToken()};
    auto result = testing::run(tool.execute("{\"text\":\"hi\"}", ctx));
    EXPECT_EQ(result.output, "/work/dir:{\"text\":\"hi\"}");
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(parts->seen, std::vector<std::string>{"echoing"});

    ToolContext bare{"/", nullptr, async::CancelToken()};
    // Cancelled before the run starts, so the tool sees it on its first check and reports an
    // error. The null parts also take execute past its progress call.
    bare.cancel.cancel();
    EXPECT_TRUE(testing::run(tool.execute("{}", bare)).is_error);
}

TEST(ToolRegistry, InsertReplacesByNameAndListsInByteOrder) {
    auto registry = tool_registry_new();
    tool_registry_insert(registry, std::make_shared<EchoTool>("zeta"));
    tool_registry_insert(registry, std::make_shared<EchoTool>("Alpha"));
    tool_registry_insert(registry, std::make_shared<EchoTool>("beta", "first"));
    auto second = std::make_shared<EchoTool>("beta", "second");
    tool_registry_insert(registry, second);
    EXPECT_EQ(registry.size(), 3u);
    // Capital letters come before small ones in byte order, so "Alpha" is first although it was
    // inserted after "zeta".
    EXPECT_EQ(registry.names(), (std::vector<std::string>{"Alpha", "beta", "zeta"}));
    // Comparing the pointers shows that the very object inserted last is returned, not just a tool
    // with the same name.
    EXPECT_EQ(registry.find("beta"), second);
    EXPECT_EQ(registry.find("missing"), nullptr);

    ToolRegistry shared = registry;  // a handle: copies see the same map
    shared.insert(std::make_shared<EchoTool>("gamma"));
    EXPECT_EQ(registry.size(), 4u);

    auto defs = registry.tool_defs();
    ASSERT_EQ(defs.size(), 4u);
    // With "gamma" added through the copy, the order is Alpha, beta, gamma, zeta, so index 1 is
    // the replaced tool.
    EXPECT_EQ(defs[1].name, "beta");
    EXPECT_EQ(defs[1].description, "second");
    EXPECT_EQ(defs[1].parameters,
              R"({"type":"object","properties":{"text":{"type":"string"}}})");
}

TEST(ToolRegistry, ReplacedToolIsReleased) {
    ToolRegistry registry;
    auto first = std::make_shared<EchoTool>("echo");
    std::weak_ptr<EchoTool> watch = first;
    // The move matters: a strong pointer left in the test would keep the first tool alive, and the
    // weak pointer could not show whether the registry had let go of it.
    registry.insert(std::move(first));
    registry.insert(std::make_shared<EchoTool>("echo"));
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quorvel::kernel
