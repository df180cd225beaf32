// The `persona-quorvel` row mounted over real seams: what it reads from them and from its
// configuration, the fragment it leaves, and its failures.
#include "coding/persona/persona_row.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/toml/document.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "coding/persona/persona_text.hpp"
#include "config/config.hpp"
#include "config/offline_state.hpp"
#include "config/product_dirs.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "harness/toolbox.hpp"
#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "plexus/fiber.hpp"
#include "plexus/service.hpp"
#include "support/env_of.hpp"

namespace quorvel::coding::persona {
namespace {

namespace provider = capabilities::provider;

// A provider that offers the row a model name and otherwise gives fixed answers. `model()` returns
// a view into `model_`, so the view is good only while this object lives.
class NamedModel final : public provider::Provider {
public:
    explicit NamedModel(std::string model) : model_(std::move(model)) {}
    std::string_view model() const override { return model_; }
    std::uint32_t context_window() const override { return 0; }
    bool supports_vision() const override { return false; }
    std::vector<std::string> reasoning_effort_levels() const override { return {}; }
    void set_session_id(std::string_view) override {}
    async::Task<std::variant<provider::EventStreamPtr, provider::ProviderError>> request(
        const std::vector<kernel::Message>&, const std::vector<kernel::ToolDef>&, const provider::RequestOptions&) override {
        // The co_return also makes the function a coroutine, which its Task return type needs. A
        // request made by mistake gets an error value and reaches no network.
        co_return provider::ProviderError{std::nullopt, "no requests here", "", 500, false};
    }

private:
    std::string model_;
};

// Only the name matters to these tests: it is what `fill_tools` switches off and what the row
// looks for.
class MemoryTool final : public kernel::AgentTool {
public:
    std::string name() const override { return "memory"; }
    std::string description() const override { return "remembers"; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        co_return kernel::ToolResult{};
    }
};

class PersonaRow : public ::testing::Test {
protected:
    async::Runtime rt{async::RuntimeOptions{1}};
    // `root` is taken from `app`, so it must be declared after it, and a test that replaces the
    // app has to take a new root as well.
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<harness::PromptRegistry> prompts = harness::seams::new_prompt_registry();
    std::shared_ptr<harness::Toolbox> toolbox = std::make_shared<harness::Toolbox>(
        std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);

    // The row leaves its fragment in this registry, so the seam is filled before each test. The
    // other seams are left to the tests, because their absence is part of what is checked.
    void SetUp() override { ASSERT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(root, prompts)); }
    // The offline state is set through a free function and is not part of the fixture. Passing no
    // configuration and an empty environment here keeps one test's setting from reaching the next.
    void TearDown() override { config::offline_mode(nullptr, test_support::env_of({})); }

    // The helper takes the home name first, while ProductDirs takes the project name before it.
    // With the equal defaults a swap would go unnoticed; the test with `.home-dir` and `.proj-dir`
    // would catch it.
    void fill_dirs(std::string home = ".quorvel", std::string project = ".quorvel") {
        auto dirs = std::make_shared<config::ProductDirs>(config::ProductDirs{"/data", project, home});
        ASSERT_TRUE(plexus::service::fill<harness::seams::ProductDirsSeam>(root, dirs));
    }
    void fill_model(std::string model) {
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Llm>(
            root, std::make_shared<plexus::Provider>(std::make_shared<NamedModel>(std::move(model)))));
    }
    // With `memory_on` false the tool is still inserted and then switched off. That differs from
    // having no `tools` seam, although both must lead to a persona without the memory tool.
    void fill_tools(bool memory_on) {
        ASSERT_TRUE(harness::seams::toolbox_insert(*toolbox, "test", std::make_shared<MemoryTool>()));
        if (!memory_on) harness::seams::switch_tools_off(*toolbox, "memory");
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
    }
    // An empty text gives a default RowConfig with no document behind it, which is the case of a
    // row without configuration.
    Result<void> mount(const plexus::Context& ctx, std::string_view toml = "") {
        plexus::RowConfig config;
        if (!toml.empty()) {
            auto parsed = toml::parse(toml);
            EXPECT_TRUE(parsed) << toml;
            config = plexus::RowConfig(std::make_shared<const toml::Value>(std::move(parsed).value()));
        }
        return rt.block_on(persona_row()->mount(ctx, config));
    }
    // No value means the row left no fragment, which is different from a fragment with empty text;
    // the tests below rely on both.
    std::optional<std::string> fragment() const { return harness::seams::prompt_fragment_text(*prompts, kPersonaRowId); }
    // Fields not set here keep their defaults, which must agree with the folder names of
    // `fill_dirs`. Expected texts come from build_persona_text, so the tests pin the inputs that
    // the row gathers and not the wording.
    static PersonaInputs expected(std::string model, bool memory) {
        PersonaInputs in;
        in.model = std::move(model);
        in.memory_tool = memory;
        return in;
    }
};

TEST_F(PersonaRow, TheFragmentLivesAsLongAsTheRowsFiber) {
    fill_dirs();
    fill_model("DeepSeek-V3");
    fill_tools(/*memory_on=*/true);
    // Mounting through a context that carries this fiber ties the fragment to it, so tearing the
    // fiber down has to withdraw the fragment.
    const plexus::FiberId fiber = plexus::fiber::spawn(app.core->fibers, "persona-quorvel", "persona-quorvel");
    ASSERT_TRUE(mount(root.with_fiber(fiber)));

    {
        // The handle ends with this block, before the tear-down removes an entry from the same
        // list.
        const auto fragments = prompts->fragments.read();
        ASSERT_EQ(fragments->size(), 1u);
        EXPECT_EQ(fragments->front().key, "persona-quorvel");
        EXPECT_EQ(fragments->front().order, 0);
        EXPECT_EQ(fragments->front().text, build_persona_text(expected("DeepSeek-V3", true)));
    }
    plexus::fiber::tear_down(app.core->fibers, fiber);
    EXPECT_TRUE(prompts->fragments.read()->empty());
}

TEST_F(PersonaRow, WhatTheSeamsAndTheConfigurationDecide) {
    struct Case {
        std::string name;
        std::optional<std::string> llm_model;  // none: no `llm` seam
        std::optional<bool> memory;            // none: no `tools` seam
        std::string config;
        PersonaInputs want;
    };
    // The expected result for the row whose configuration names `glm-5` although the seam offers
    // `qwen3-coder`.
    PersonaInputs named = expected("glm-5", true);
    named.product = "Acme";
    named.provider = "Maker";
    // An empty `model` string counts as not configured and falls back to the seam. Without either
    // seam the model is empty and the memory tool is off, and mounting still succeeds.
    const std::vector<Case> cases{
        {"model from the llm seam", "qwen3-coder", true, "", expected("qwen3-coder", true)},
        {"configured model wins", "qwen3-coder", true, "model = \"glm-5\"\nproduct = \"Acme\"\nprovider = \"Maker\"",
         named},
        {"empty configured model asks the seam", "gpt-5", false, "model = \"\"", expected("gpt-5", false)},
        {"no llm seam, no tools seam", std::nullopt, std::nullopt, "", expected("", false)},
        {"unknown keys are ignored", "gpt-5", true, "colour = \"blue\"", expected("gpt-5", true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new app, root, registry and toolbox, because a seam filled by an
        // earlier case would still be there for the one that needs it absent. The fixture's own
        // members are replaced, since the helpers read those.
        plexus::App case_app = plexus::context::new_root_context({}, {});
        app = std::move(case_app);
        root = app.root_context();
        prompts = harness::seams::new_prompt_registry();
        toolbox = std::make_shared<harness::Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr,
                                                     nullptr);
        // SetUp filled this seam on the first app only, so it has to be filled again for the new
        // one.
        ASSERT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(root, prompts));
        fill_dirs();
        if (c.llm_model) fill_model(*c.llm_model);
        if (c.memory) fill_tools(*c.memory);
        auto mounted = mount(root, c.config);
        ASSERT_TRUE(mounted) << mounted.error().to_string();
        EXPECT_EQ(fragment(), build_persona_text(c.want));
    }
}

TEST_F(PersonaRow, OverridesAndDirectoryNamesReachTheFragment) {
    fill_dirs(".home-dir", ".proj-dir");
    fill_model("gpt-5");
    // `system_prompt` replaces the built text as a whole, and `{product}` in it stays as written.
    // The appended text follows after a blank line.
    ASSERT_TRUE(mount(root, "system_prompt = \"Be terse in {product}.\"\n"
                            "prompt_overrides = { append = \"Extra.\" }"));
    EXPECT_EQ(fragment(), std::optional<std::string>("Be terse in {product}.\n\nExtra."));

    // An empty `system_prompt` is still an override: the fragment exists and is empty, and the
    // built text does not come back. Mounting again also has to replace the earlier fragment.
    ASSERT_TRUE(mount(root, "system_prompt = \"\""));
    EXPECT_EQ(fragment(), std::optional<std::string>(""));

    // Without configuration the built text returns, now with both folder names from the seam. No
    // `tools` seam is filled, so the memory tool is expected to be off.
    ASSERT_TRUE(mount(root));
    PersonaInputs want = expected("gpt-5", false);
    want.home_dir_name = ".home-dir";
    want.project_dir_name = ".proj-dir";
    EXPECT_EQ(fragment(), build_persona_text(want));
}

TEST_F(PersonaRow, OfflineStateIsReadAtMount) {
    fill_dirs();
    fill_model("gpt-5");
    config::Config offline;
    offline.offline_mode = config::OfflineMode::on;
    offline.offline_note = "  internal mirror at the corp registry ";
    // Has to come before the mount, because the row reads the state then. The spaces around the
    // note must be trimmed in the fragment.
    config::offline_mode(&offline, test_support::env_of({}));
    ASSERT_TRUE(mount(root));
    PersonaInputs want = expected("gpt-5", false);
    want.offline = true;
    want.offline_note = "internal mirror at the corp registry";
    EXPECT_EQ(fragment(), build_persona_text(want));

    // A note without the offline switch adds nothing.
    offline.offline_mode = config::OfflineMode::off;
    config::offline_mode(&offline, test_support::env_of({}));
    // The note is still set, but the second mount must drop both it and the offline text left by
    // the first.
    ASSERT_TRUE(mount(root));
    EXPECT_EQ(fragment(), build_persona_text(expected("gpt-5", false)));
}

TEST_F(PersonaRow, MountFailures) {
    fill_model("gpt-5");
    // The prompt and model seams are filled, so the error can only be about the product
    // directories.
    auto no_dirs = mount(root);
    ASSERT_FALSE(no_dirs);
    EXPECT_EQ(no_dirs.error().to_string(), "the `product-dirs` seam must be filled first");

    // Filling the seam clears the first cause, so the next two mounts get as far as reading their
    // configuration.
    fill_dirs();
    auto bad_model = mount(root, "model = 5");
    ASSERT_FALSE(bad_model);
    EXPECT_EQ(bad_model.error().to_string(), "persona row config: `model`: invalid type: integer, expected a string");
    auto bad_overrides = mount(root, "prompt_overrides = \"x\"");
    ASSERT_FALSE(bad_overrides);
    // Only the prefix is compared; the rest of the message is printed if the check fails.
    EXPECT_TRUE(bad_overrides.error().to_string().starts_with("persona row config: "))
        << bad_overrides.error().to_string();
    // None of the three failed mounts may leave a fragment behind.
    EXPECT_FALSE(fragment());
}

}  // namespace
}  // namespace quorvel::coding::persona
