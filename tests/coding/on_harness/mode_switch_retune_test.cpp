// A mode bound to a model switches the live tree's model in place: into "plan" on its bound model,
// and back to a "build" that names none on the model and effort in use before.
#include <gtest/gtest.h>

#include "assembly_fixture.hpp"
#include "base/async/runtime.hpp"
#include "coding/host_rows/provider_table.hpp"
#include "coding/on_harness/build_coding_app.hpp"
#include "coding/runtime/mode_switch.hpp"
#include "coding/runtime/start_options.hpp"
#include "config/model_resolution.hpp"
#include "support/git_repo.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::on_harness::test {
namespace {

namespace rt = runtime;

std::shared_ptr<config::Config> bound_modes_catalogue() {
    auto file = std::make_shared<config::Config>();
    config::ProviderConfig builder;
    builder.type = "openai";
    builder.model = "builder-1";
    builder.base_url = "http://127.0.0.1:9/v1";
    builder.reasoning_effort_levels = std::vector<std::string>{"medium"};
    file->providers["builder"] = std::move(builder);
    config::ProviderConfig planner;
    planner.type = "openai";
    planner.model = "planner-1";
    planner.base_url = "http://127.0.0.1:9/v1";
    planner.reasoning_effort_levels = std::vector<std::string>{"low", "high"};
    file->providers["planner"] = std::move(planner);
    file->modes.plan.model = "planner";
    file->modes.plan.reasoning_effort = "HIGH";
    return file;
}

class BoundModeSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        config.settings.working_dir = scratch.path() / "wd";
        config.settings.product_dirs.user_data_dir = scratch.path() / "home";
        config.settings.config = bound_modes_catalogue();
        auto builder = config::resolve_model(*config.settings.config, "builder");
        ASSERT_TRUE(builder) << builder.error().message();
        config.settings.model = std::move(*builder);
        config.settings.model->reasoning_effort = "medium";
        std::filesystem::create_directories(config.settings.working_dir);
        auto start = std::make_shared<rt::StartOptions>();
        start->provider_factory = [](const rt::RuntimeConfig& c) -> rt::ProviderOutcome {
            capabilities::coding::BuiltProvider built;
            built.provider = named_provider(c.settings.model->model);
            return built;
        };
        CodingAssembly bare(HarnessOptions{}, nullptr, nullptr);
        plexus::App names;
        (void)build_coding_app(bare, parts::RuntimeParts{}, config, *start, names);
        assembly = std::make_shared<CodingAssembly>(HarnessOptions{}, inert_catalogue_for(names), nullptr);
        auto bindings = assembly->assemble_coding_harness(parts::RuntimeParts{}, config, *start);
        ASSERT_TRUE(bindings) << bindings.error().message();
        auto mounted = assembly->mount_host_rows(*bindings, no_host_interface(), named_provider("builder-1"));
        ASSERT_TRUE(mounted) << mounted.error().message();
        app = std::make_shared<plexus::App>(std::move(*mounted));
        providers = (*bindings)->provider_table;
        ASSERT_TRUE(mounting.block_on(plexus::mount_rows(*app, plexus::enabled_entries(*app))));
        options = std::move(start);
    }

    std::unique_ptr<quorvel::testing::ScriptedRuntime> live_runtime() {
        quorvel::testing::ScriptedRuntimeOptions o;
        o.prepare = [this](rt::RuntimeState& state) {
            state.config = config;
            state.provider = named_provider("builder-1");
            state.app = app;
            state.harness_kit = rt::HarnessKit{assembly, options, providers};
            state.parts->plan_mode = plan_flag;
            state.parts->auto_mode = std::make_shared<std::atomic<bool>>(false);
            state.parts->accept_edits_mode = std::make_shared<std::atomic<bool>>(false);
        };
        return std::make_unique<quorvel::testing::ScriptedRuntime>(std::move(o));
    }

    quorvel::testing::ScratchDir scratch;
    rt::RuntimeConfig config;
    std::shared_ptr<const rt::StartOptions> options;
    std::shared_ptr<CodingAssembly> assembly;
    std::shared_ptr<plexus::App> app;
    std::shared_ptr<host_rows::ProviderTable> providers;
    std::shared_ptr<std::atomic<bool>> plan_flag = std::make_shared<std::atomic<bool>>(false);
    async::Runtime mounting;
};

rt::RuntimeAnswer<void> switch_live_mode(quorvel::testing::ScriptedRuntime& runtime, rt::SessionMode mode) {
    auto answer = runtime.ask<void>([&](auto reply) {
        return rt::command::SwitchMode{0, static_cast<std::uint8_t>(mode), std::move(reply)};
    });
    if (!answer) return rt::RuntimeError::cancelled();
    return std::move(*answer);
}

std::optional<config::ResolvedModel> model_in_use(quorvel::testing::ScriptedRuntime& runtime) {
    auto answer = runtime.ask<std::shared_ptr<rt::RuntimeConfig>>(
        [](auto reply) { return rt::command::CurrentConfig{0, std::move(reply)}; });
    if (!answer || !*answer || !**answer) return std::nullopt;
    return (**answer)->settings.model;
}

std::vector<std::uint8_t> live_tags(const std::vector<rt::LiveEvent>& events) {
    std::vector<std::uint8_t> tags;
    for (const auto& event : events) tags.push_back(rt::live_event_tag(event));
    return tags;
}

TEST_F(BoundModeSwitch, PlanRunsOnItsModelAndBuildRestoresTheModelAndEffortBefore) {
    auto runtime = live_runtime();
    (void)runtime->queued_events();
    const rt::RuntimeAnswer<void> into_plan = switch_live_mode(*runtime, rt::SessionMode::plan);
    ASSERT_TRUE(into_plan) << into_plan.error().display();
    const auto planning = runtime->queued_events();
    EXPECT_EQ(live_tags(planning), (std::vector<std::uint8_t>{17, 18, 13})) << "model events before the mode";
    ASSERT_EQ(planning.size(), 3U);
    EXPECT_EQ(std::get<rt::live::ModelSelection>(planning[1]).accepts_reasoning_effort, 1);
    EXPECT_TRUE(plan_flag->load());
    auto planned = model_in_use(*runtime);
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->model, "planner-1");
    EXPECT_EQ(planned->reasoning_effort, std::optional<std::string>("high")) << "the bound effort, in lower case";
    EXPECT_EQ(runtime->generation(), 0U) << "a mode switch keeps the generation";

    const rt::RuntimeAnswer<void> back = switch_live_mode(*runtime, rt::SessionMode::build);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(live_tags(runtime->queued_events()), (std::vector<std::uint8_t>{17, 18, 13}));
    EXPECT_FALSE(plan_flag->load());
    auto restored = model_in_use(*runtime);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->model, "builder-1");
    EXPECT_EQ(restored->reasoning_effort, std::optional<std::string>("medium"));

    // Out of "plan" the pre-plan selection is gone: another round trip saves it afresh.
    ASSERT_TRUE(switch_live_mode(*runtime, rt::SessionMode::plan));
    ASSERT_TRUE(switch_live_mode(*runtime, rt::SessionMode::build));
    EXPECT_EQ(model_in_use(*runtime)->model, "builder-1");
}

}  // namespace
}  // namespace quorvel::coding::on_harness::test
