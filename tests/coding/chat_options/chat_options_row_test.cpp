// The `chat-options` row mounted on a harness root: what reaches a request through the request
// chain, what an agent's description shows, and the configurations that fail the mount.
#include <gtest/gtest.h>

#include "coding/chat_options/chat_options_row.hpp"
#include "harness/describe.hpp"
#include "harness/fixture.hpp"
#include "harness/plugins/agent_loop_events.hpp"

namespace quorvel::coding::chat_options {
namespace {

using harness::testing::config_of;
using harness::testing::run_async;
using kernel::ReasoningEffort;

// A harness root with one mounted `chat-options` row.
class OptionsTree {
public:
    explicit OptionsTree(std::string_view config) {
        // The registry is published before the mount, and described_effort creates its agent
        // through the same one.
        EXPECT_TRUE(plexus::service::fill<harness::seams::Agents>(root_, registry_));
        // The result is kept, not asserted, because the malformed configurations are expected to
        // fail here and their tests read the error.
        mounted = run_async(chat_options_row()->mount(root_, config_of(config)));
    }

    // The options a request reaches the provider with, starting from `preset`.
    kernel::ChatOptions sent(kernel::ChatOptions preset = {}) {
        // Runs the request chain without a provider: the terminal stands at its end, notes the
        // options as the handlers left them and answers with an empty reply.
        harness::LlmRequest request;
        request.request.options = std::move(preset);
        // Shared with the terminal, which is moved into the chain, so the options can still be
        // read once the chain has finished with it.
        auto seen = std::make_shared<kernel::ChatOptions>();
        plexus::Terminal<harness::LlmRequestChain> terminal =
            [seen](harness::LlmRequest r) -> plexus::Async<harness::LlmResult> {
            *seen = r.request.options;
            co_return harness::LlmReply{};
        };
        run_async(plexus::event::run_chain<harness::LlmRequestChain>(root_, std::move(request), std::move(terminal)));
        return *seen;
    }

    // The effort an agent of this tree is described with.
    std::optional<ReasoningEffort> described_effort() {
        harness::AgentSpec spec;
        spec.session_id = "main";
        auto agent = run_async(harness::agent::create(std::move(spec), registry_, root_));
        EXPECT_TRUE(agent);
        // A failed creation has already failed the test through the expectation above. The empty
        // result only avoids dereferencing a missing agent, and could otherwise pass for a case
        // that expects no effort.
        return agent ? harness::agent::describe(**agent).effort : std::nullopt;
    }

    Result<void> mounted = ok();

private:
    // Must stay ahead of root_, which is obtained from it during member initialization.
    plexus::App app_ = plexus::context::new_root_context({}, {});
    plexus::Context root_ = app_.root_context();
    std::shared_ptr<harness::AgentRegistry> registry_ = std::make_shared<harness::AgentRegistry>();
};

// Arguments left out stay empty in the result, and an empty option is what the row may fill in.
kernel::ChatOptions options(std::optional<ReasoningEffort> effort, std::optional<std::uint32_t> max_tokens,
                            std::optional<float> temperature = std::nullopt,
                            std::optional<kernel::ReasoningLoopConfig> guard = std::nullopt) {
    kernel::ChatOptions out;
    out.reasoning_effort = effort;
    out.max_tokens = max_tokens;
    out.temperature = temperature;
    out.reasoning_loop_guard = guard;
    return out;
}

TEST(ChatOptionsRow, ConfiguredOptionsFillARequestThatStatesNone) {
    struct Case {
        const char* config;
        kernel::ChatOptions want;
        // Kept apart from want because the description is asked for the effort alone; a case that
        // sets just max_tokens still expects nothing here.
        std::optional<ReasoningEffort> described;
    };
    // An unknown effort word and an unknown top-level key are both passed over without failing the
    // mount. A partial guard table keeps defaults for the rest: min_period = 64 gives {true, 64,
    // 1024, 4, 1024}, while enabled = false with min_repeats = 6 gives {false, 32, 1024, 6, 1024}.
    // A whole number is accepted as a temperature, so 1 becomes 1.0F.
    const Case cases[] = {
        {"", {}, std::nullopt},
        {"max_tokens = 8192", options(std::nullopt, 8192), std::nullopt},
        {R"(reasoning_effort = "HIGH")", options(ReasoningEffort::High, std::nullopt), ReasoningEffort::High},
        {R"(reasoning_effort = "extreme")", {}, std::nullopt},
        // The host's patch writes the JSON name; configuration files hold the word.
        {R"(reasoning_effort = "XHigh")", options(ReasoningEffort::XHigh, std::nullopt), ReasoningEffort::XHigh},
        {R"(reasoning_effort = "xhigh")", options(ReasoningEffort::XHigh, std::nullopt), ReasoningEffort::XHigh},
        {"temperature = 0.25", options(std::nullopt, std::nullopt, 0.25F), std::nullopt},
        {"reasoning_loop_guard = { min_period = 64 }",
         options(std::nullopt, std::nullopt, std::nullopt, kernel::ReasoningLoopConfig{true, 64, 1024, 4, 1024}),
         std::nullopt},
        {"reasoning_loop_guard = { enabled = false, min_repeats = 6 }\nnot_an_option = 1",
         options(std::nullopt, std::nullopt, std::nullopt, kernel::ReasoningLoopConfig{false, 32, 1024, 6, 1024}),
         std::nullopt},
        {"reasoning_effort = \"max\"\nmax_tokens = 100\ntemperature = 1",
         options(ReasoningEffort::Max, 100, 1.0F), ReasoningEffort::Max},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        // A new tree for each case, so that one configuration's row is not still on the chain when
        // the next is checked.
        OptionsTree tree(c.config);
        ASSERT_TRUE(tree.mounted) << tree.mounted.error().to_string();
        EXPECT_EQ(tree.sent(), c.want);
        EXPECT_EQ(tree.described_effort(), c.described);
    }
}

TEST(ChatOptionsRow, OptionsTheRequestStatesAreKept) {
    // Every option is configured with a value different from the stated one, so an overwrite of
    // any of them would show.
    OptionsTree tree("reasoning_effort = \"low\"\nmax_tokens = 8192\ntemperature = 0.5\n"
                     "reasoning_loop_guard = { min_period = 64 }");
    ASSERT_TRUE(tree.mounted);
    // The temperature of 0 and the disabled guard are deliberate: the row has to ask whether an
    // option is present, not whether its value is zero or false.
    const kernel::ChatOptions stated =
        options(ReasoningEffort::High, 4096, 0.0F, kernel::ReasoningLoopConfig{false, 16, 16, 3, 512});
    EXPECT_EQ(tree.sent(stated), stated);
    // Each option is filled on its own.
    EXPECT_EQ(tree.sent(options(std::nullopt, 4096)),
              options(ReasoningEffort::Low, 4096, 0.5F, kernel::ReasoningLoopConfig{true, 64, 1024, 4, 1024}));
}

TEST(ChatOptionsRow, MalformedConfigurationFailsTheMount) {
    struct Case {
        const char* config;
        const char* names;  // in the reader's message
    };
    // Inside the guard table an unknown field is an error, unlike an unknown key at the top level.
    // Likewise an effort of the wrong type fails, although an unknown word does not. The -1 fails
    // because max_tokens is unsigned.
    const Case cases[] = {
        {"reasoning_loop_guard = { window = 8 }", "unknown field `window`, expected one of `enabled`"},
        {"max_tokens = \"lots\"", "max_tokens"},
        {"max_tokens = -1", "max_tokens"},
        {"temperature = \"warm\"", "temperature"},
        {"reasoning_effort = 3", "reasoning_effort"},
        {"reasoning_loop_guard = 5", "reasoning_loop_guard"},
    };
    for (const Case& c : cases) {
        OptionsTree tree(c.config);
        // Has to stop on an unexpected success, since the next line takes the error out of the
        // result.
        ASSERT_FALSE(tree.mounted) << c.config;
        const std::string message = tree.mounted.error().to_string();
        // The shared prefix marks a configuration error as such; the part that varies by case must
        // point at the offending key or field.
        EXPECT_TRUE(message.starts_with("bad config: ")) << message;
        EXPECT_NE(message.find(c.names), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace quorvel::coding::chat_options
