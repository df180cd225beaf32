// The review rows over a fake review component: the reviewer's model and window, the `llm` seam
// they require, the prompt fragments, and nothing at all without a component.
#include "coding/review_rows/review_rows.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/toml/document.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "harness/commands.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "harness/toolbox.hpp"
#include "plexus/app.hpp"
#include "plexus/service.hpp"
#include "support/git_repo.hpp"

namespace quorvel::coding::review_rows::review_rows_test {
namespace {

// Mounts the review rows on a bare root context and looks at what they leave in the tool, command
// and prompt registries. The rows get their model from the `llm` seam and their tool and prompt
// from a fake component, which records each request so that tests can see the resolved settings.
// The fixture leaves the provider out, so a test calls provide() before a mount that needs one.
// This provider has just a name and a window to offer.
class FixedProvider final : public capabilities::provider::Provider {
public:
    FixedProvider(std::string model, std::uint32_t window) : model_(std::move(model)), window_(window) {}
    std::string_view model() const override { return model_; }
    std::uint32_t context_window() const override { return window_; }
    bool supports_vision() const override { return false; }
    std::vector<std::string> reasoning_effort_levels() const override { return {}; }
    void set_session_id(std::string_view) override {}
    async::Task<std::variant<capabilities::provider::EventStreamPtr, capabilities::provider::ProviderError>> request(
        const std::vector<kernel::Message>&, const std::vector<kernel::ToolDef>&,
        const capabilities::provider::RequestOptions&) override {
        // The rows read the provider's name and window and send nothing, so an error is enough of
        // an answer.
        co_return capabilities::provider::ProviderError{};
    }

private:
    std::string model_;
    std::uint32_t window_;
};

class ReviewTool final : public kernel::AgentTool {
public:
    std::string name() const override { return "code_review"; }
    std::string description() const override { return "reviews"; }
    nlohmann::ordered_json input_schema() const override { return nlohmann::ordered_json::object(); }
    bool is_read_only() const override { return true; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        co_return kernel::ToolResult{};
    }
};

class ReviewCommand final : public harness::Command {
public:
    harness::HarnessCommandSpec spec() const override { return {"review", "review the changes", {}}; }
    async::Task<harness::CommandResult> run(harness::AgentRef, std::string) override { co_return std::string(); }
};

// Records what the rows asked of it.
class FakeReviewComponent final : public ReviewComponent {
public:
    std::string reviewer_prompt(const std::optional<std::string>& model) const override {
        prompted_for.push_back(model);
        // The model is woven into the text so that the registered fragment shows which one was
        // passed.
        return "REVIEWER for " + model.value_or("(none)");
    }
    Result<ReviewConfig> config_from_env(ReviewerModel model, const config::ProductDirs& dirs,
                                         std::optional<std::string> rules_dir) const override {
        // Hands the inputs back unchanged, so whatever a test finds in the config is what the row
        // resolved.
        return ReviewConfig{std::move(model), dirs, std::move(rules_dir)};
    }
    Result<CodeReviewTool> code_review_tool(const ReviewConfig& config) const override {
        // Recorded before the refusal below, so a refused request is in the list as well.
        configs.push_back(config);
        if (refuse) return Error(*refuse);
        return CodeReviewTool{std::make_shared<ReviewTool>(), std::make_shared<ReviewCommand>()};
    }
    // Both records are mutable because the component's interface is const; they grow across mounts
    // in call order.
    mutable std::vector<std::optional<std::string>> prompted_for;
    mutable std::vector<ReviewConfig> configs;
    std::optional<std::string> refuse;
};

class ReviewRows : public ::testing::Test {
protected:
    // Everything the rows need is filled in except the `llm` seam. That gap is deliberate use: one
    // test depends on the error it causes, another on the persona row managing without it.
    ReviewRows() {
        EXPECT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(root, prompts));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Commands>(root, commands));
        auto dirs = std::make_shared<config::ProductDirs>();
        dirs->user_data_dir = scratch / "home";
        EXPECT_TRUE(plexus::service::fill<harness::seams::ProductDirsSeam>(root, dirs));
    }
    // Has to run before the mount that should see the provider. A window of 0 stands for a
    // provider that does not know its own.
    void provide(std::string model, std::uint32_t window) {
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Llm>(
            root, std::make_shared<plexus::Provider>(std::make_shared<FixedProvider>(std::move(model), window))));
    }
    Result<void> mount(const std::shared_ptr<plexus::Plugin>& row, std::string_view toml = "") {
        plexus::RowConfig config;
        // Without text the row gets an empty configuration object, which is the case of a row
        // listed with no settings, and not a parsed empty document.
        if (!toml.empty()) {
            auto parsed = toml::parse(toml);
            EXPECT_TRUE(parsed) << toml;
            config = plexus::RowConfig(std::make_shared<const toml::Value>(std::move(parsed).value()));
        }
        // Blocks until the mount has finished, so the registries can be inspected straight
        // afterwards.
        return rt.block_on(row->mount(root, config));
    }
    std::optional<std::string> fragment(std::string_view key) const {
        return harness::seams::prompt_fragment_text(*prompts, key);
    }

    quorvel::testing::ScratchDir scratch;
    async::Runtime rt{async::RuntimeOptions{1}};
    // The context on the next line comes from this app, so the order of the two members matters.
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<plexus::PromptRegistry> prompts = harness::seams::new_prompt_registry();
    std::shared_ptr<harness::Toolbox> toolbox =
        std::make_shared<harness::Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    std::shared_ptr<harness::CommandRegistry> commands = std::make_shared<harness::CommandRegistry>();
    // Shared with the rows, so a test can still read the records, or set a refusal, after handing
    // it over.
    std::shared_ptr<FakeReviewComponent> component = std::make_shared<FakeReviewComponent>();
};

TEST_F(ReviewRows, TheReviewerModelAndWindowFollowConfigurationThenProviderThenDefault) {
    struct Case {
        std::string name;
        std::optional<std::string> model;
        std::optional<std::uint32_t> window;
        std::uint32_t provider_window;
        std::string want_model;
        std::uint32_t want_window;
    };
    // A configured value comes first, then the provider's, then a default. A model of blanks
    // counts as absent, so "  " gives chat-model. For the window, 32'000 beats the provider's
    // 200'000, while a provider window of 0 is treated as unknown and ends at 128'000.
    const std::vector<Case> cases{
        {"configured model wins", "reviewer-x", std::nullopt, 200'000, "reviewer-x", 200'000},
        {"blank model falls back", "  ", std::nullopt, 64'000, "chat-model", 64'000},
        {"absent model, provider window 0", std::nullopt, std::nullopt, 0, "chat-model", 128'000},
        {"configured window wins", std::nullopt, 32'000, 200'000, "chat-model", 32'000},
    };
    for (const Case& c : cases) {
        FixedProvider provider("chat-model", c.provider_window);
        // Called directly with a provider, so these rules are tested without a mount or a seam.
        ReviewerSettings got = reviewer_settings(provider, ReviewRow{c.model, c.window, std::nullopt});
        EXPECT_EQ(got.model, c.want_model) << c.name;
        EXPECT_EQ(got.context_window, c.want_window) << c.name;
    }
    const ReviewerSettings fixed;
    // Pins the limits that a fresh settings object carries. The names and the numbers below are
    // matched by position, so a new field must be inserted at the same place in both lists; the
    // diff limit of 262'144 bytes is 256 KiB.
    EXPECT_EQ((std::vector<std::uint32_t>{fixed.request_timeout_secs, fixed.request_retries,
                                          fixed.stream_idle_timeout_secs, fixed.stream_retries,
                                          fixed.review_timeout_secs, fixed.min_rounds, fixed.max_rounds,
                                          fixed.max_tool_calls, fixed.max_output_tokens, fixed.max_diff_bytes}),
              (std::vector<std::uint32_t>{120, 0, 120, 0, 300, 0, 20, 40, 4'000, 262'144}));
}

TEST_F(ReviewRows, TheToolRowRegistersTheToolItsCommandAndTheFragment) {
    provide("chat-model", 0);
    // The key `extra` is unknown to the row and must not make the mount fail.
    ASSERT_TRUE(mount(tool_code_review_row(component), "model = \"reviewer-x\"\nrules_dir = \"rules\"\nextra = 1"));
    ASSERT_EQ(component->configs.size(), 1u);
    const ReviewConfig& config = component->configs[0];
    EXPECT_EQ(config.model.settings.model, "reviewer-x");
    // No window is configured and the provider reports 0, so the default applies, although the
    // model itself was configured.
    EXPECT_EQ(config.model.settings.context_window, 128'000u);
    EXPECT_EQ(config.model.provider->model(), "chat-model");  // the host's provider carries the requests
    EXPECT_EQ(config.rules_dir, "rules");
    EXPECT_EQ(config.dirs.user_data_dir, scratch / "home");
    EXPECT_TRUE(harness::seams::toolbox_find(*toolbox, "code_review"));
    EXPECT_TRUE(harness::commands::contains(*commands, "review"));
    EXPECT_EQ(fragment("tool-code-review"), std::string(kCodeReviewFragment));
    // The escapes are the UTF-8 bytes of a long dash, spelled out so that the comparison does not
    // depend on how this source is encoded.
    EXPECT_NE(kCodeReviewFragment.find("handing work back \xE2\x80\x94 not instead"), std::string_view::npos);
}

TEST_F(ReviewRows, TheToolRowFailsWithoutProviderOrOnBadConfigOrAToolError) {
    // The missing seam is reported through the result and names the row that needs it.
    auto missing = mount(tool_code_review_row(component));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "the `llm` seam must be filled before `tool-code-review`");

    provide("chat-model", 0);
    // A string where a number belongs is rejected; the provider is already there, so the earlier
    // error cannot hide this one.
    auto bad = mount(tool_code_review_row(component), "context_window = \"big\"");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().to_string().starts_with("bad config: ")) << bad.error().to_string();

    // The component's own message has to come through without a prefix.
    component->refuse = "no rules directory";
    auto refused = mount(tool_code_review_row(component));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "no rules directory");
    // Checked after three failed mounts: the row registers nothing until the component has
    // delivered the tool, so a failure leaves no half-installed feature.
    EXPECT_FALSE(harness::seams::toolbox_find(*toolbox, "code_review"));
    EXPECT_FALSE(fragment("tool-code-review"));
}

TEST_F(ReviewRows, ThePersonaNamesTheConfiguredModelElseTheProvidersElseNone) {
    // Unlike the tool row, the persona mounts without a provider and passes on an empty model.
    ASSERT_TRUE(mount(persona_review_row(component)));
    EXPECT_EQ(fragment("persona-review"), "REVIEWER for (none)");
    provide("chat-model", 0);
    ASSERT_TRUE(mount(persona_review_row(component)));
    // The provider is still in place, so this shows the configured name taking precedence over it.
    ASSERT_TRUE(mount(persona_review_row(component), "model = \"reviewer-x\""));
    // The three mounts share one component, so the list holds one entry for each in mount order.
    EXPECT_EQ(component->prompted_for,
              (std::vector<std::optional<std::string>>{std::nullopt, "chat-model", "reviewer-x"}));
}

TEST_F(ReviewRows, WithoutAComponentNeitherRowRegistersAnything) {
    // The absent component is looked at before the provider; the other way round, this mount would
    // end in the `llm` error.
    ASSERT_TRUE(mount(tool_code_review_row(nullptr)));  // not even the missing provider matters
    ASSERT_TRUE(mount(persona_review_row(nullptr)));
    EXPECT_FALSE(harness::seams::toolbox_find(*toolbox, "code_review"));
    // The whole prompt text is compared, so a fragment under an unexpected key would be noticed
    // too.
    EXPECT_EQ(harness::seams::prompt_fragments(*prompts), "");
}

}  // namespace
}  // namespace quorvel::coding::review_rows::review_rows_test
