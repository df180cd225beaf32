// A mode bound to a model switches the live tree's model in place: into "plan" on its bound model,
// and back to a "build" that names none on the model and effort in use before.
#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "assembly_fixture.hpp"
#include "base/async/runtime.hpp"
#include "coding/host_rows/provider_table.hpp"
#include "coding/on_harness/build_coding_app.hpp"
#include "coding/runtime/mode_switch.hpp"
#include "coding/runtime/start_options.hpp"
#include "config/model_resolution.hpp"
#include "harness/policy/policy_support.hpp"
#include "support/git_repo.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::on_harness::test {
namespace {

namespace rt = runtime;

// Describes two providers and binds only the "plan" mode to one of them, which is the ground for
// the tests here. The fixture mounts a tree on the builder model, and a scripted runtime gets that
// tree together with its provider table and mode flags. A SwitchMode command into plan has to
// retune the tree to the planner model, and one back to build has to restore what was in use. The
// tests observe this through queued events, the runtime's current configuration, the shared plan
// flag and, in one case, requests that reach a scripted model server.
std::shared_ptr<config::Config> bound_modes_catalogue() {
    auto file = std::make_shared<config::Config>();
    config::ProviderConfig builder;
    builder.type = "openai";
    builder.model = "builder-1";
    builder.base_url = "http://127.0.0.1:9/v1";
    // The two providers have no effort level in common: "medium" here, "low" and "high" for the
    // planner. The effort seen after a switch therefore shows whether it followed the model.
    builder.reasoning_effort_levels = std::vector<std::string>{"medium"};
    file->providers["builder"] = std::move(builder);
    config::ProviderConfig planner;
    planner.type = "openai";
    planner.model = "planner-1";
    planner.base_url = "http://127.0.0.1:9/v1";
    planner.reasoning_effort_levels = std::vector<std::string>{"low", "high"};
    file->providers["planner"] = std::move(planner);
    file->modes.plan.model = "planner";
    // Upper case on purpose: the round-trip test expects the effort in use to read "high", so the
    // switch has to normalise the bound value. No model is set for the build mode, so returning to
    // it depends on the selection saved on the way into plan.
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
        // An explicit effort gives the switch back to build something definite to restore, beyond
        // the model name.
        config.settings.model->reasoning_effort = "medium";
        std::filesystem::create_directories(config.settings.working_dir);
        auto start = std::make_shared<rt::StartOptions>();
        // Only the model name of the configuration goes into the provider, so no network is
        // involved unless a test brings its own factory.
        start->provider_factory = [](const rt::RuntimeConfig& c) -> rt::ProviderOutcome {
            capabilities::coding::BuiltProvider built;
            built.provider = named_provider(c.settings.model->model);
            return built;
        };
        // This assembly has no catalogue and serves only to fill `names`. The inert catalogue made
        // from them feeds the second assembly, which builds the tree that gets mounted.
        CodingAssembly bare(HarnessOptions{}, nullptr, nullptr);
        plexus::App names;
        (void)build_coding_app(bare, parts::RuntimeParts{}, config, *start, names);
        assembly = std::make_shared<CodingAssembly>(HarnessOptions{}, inert_catalogue_for(names), nullptr);
        auto bindings = assembly->assemble_coding_harness(parts::RuntimeParts{}, config, *start);
        ASSERT_TRUE(bindings) << bindings.error().message();
        // The tree starts on the same model the configuration resolved to, so the first switch
        // into plan is a real change.
        auto mounted = assembly->mount_host_rows(*bindings, no_host_interface(), named_provider("builder-1"));
        ASSERT_TRUE(mounted) << mounted.error().message();
        app = std::make_shared<plexus::App>(std::move(*mounted));
        providers = (*bindings)->provider_table;
        // The rows are mounted here, before any runtime exists; the scripted runtime receives a
        // tree that is already live.
        ASSERT_TRUE(mounting.block_on(plexus::mount_rows(*app, plexus::enabled_entries(*app))));
        options = std::move(start);
    }

    // The kit's assembly and start options are the fixture's unless given.
    std::unique_ptr<quorvel::testing::ScriptedRuntime> live_runtime(
        std::shared_ptr<CodingHarnessAssembly> kit_assembly = nullptr,
        std::shared_ptr<const rt::StartOptions> kit_options = nullptr) {
        quorvel::testing::ScriptedRuntimeOptions o;
        // Captures the two arguments by value, so the callback keeps its own references to them. A
        // null argument falls back to the fixture's object, which lets a test replace one part of
        // the kit and keep the rest.
        o.prepare = [this, kit_assembly, kit_options](rt::RuntimeState& state) {
            state.config = config;
            state.provider = named_provider("builder-1");
            state.app = app;
            state.harness_kit = rt::HarnessKit{kit_assembly ? kit_assembly : assembly,
                                               kit_options ? kit_options : options, providers};
            // The plan flag is the fixture's own, so a test can read the mode's effect directly.
            // The other two flags are new for each runtime and start out false.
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
    // Created with the fixture and not in live_runtime, so runtimes started one after another in
    // the same test share it.
    std::shared_ptr<std::atomic<bool>> plan_flag = std::make_shared<std::atomic<bool>>(false);
    async::Runtime mounting;
};

// Sends the mode as its numeric value and waits for the reply. If no reply comes, the result is a
// "cancelled" error, which keeps that case apart from a refusal by the runtime, whose error is
// returned unchanged.
rt::RuntimeAnswer<void> switch_live_mode(quorvel::testing::ScriptedRuntime& runtime, rt::SessionMode mode) {
    auto answer = runtime.ask<void>([&](auto reply) {
        return rt::command::SwitchMode{0, static_cast<std::uint8_t>(mode), std::move(reply)};
    });
    if (!answer) return rt::RuntimeError::cancelled();
    return std::move(*answer);
}

// Asks the runtime instead of reading the fixture's `config`, which is only copied in at the start
// and doesn't follow a switch. Returns nothing when the reply is missing, when it is an error, or
// when it holds a null configuration; the three tests in the condition must stay in that order,
// since each one makes the next dereference valid.
std::optional<config::ResolvedModel> model_in_use(quorvel::testing::ScriptedRuntime& runtime) {
    auto answer = runtime.ask<std::shared_ptr<rt::RuntimeConfig>>(
        [](auto reply) { return rt::command::CurrentConfig{0, std::move(reply)}; });
    if (!answer || !*answer || !**answer) return std::nullopt;
    return (**answer)->settings.model;
}

// Reduces events to their tags, so one comparison covers their number, kind and order.
std::vector<std::uint8_t> live_tags(const std::vector<rt::LiveEvent>& events) {
    std::vector<std::uint8_t> tags;
    for (const auto& event : events) tags.push_back(rt::live_event_tag(event));
    return tags;
}

// Goes into plan and back, checking events, flag, model and effort at each step. The queue is
// drained before the first switch and read once after each, so each list holds the events of one
// switch only.
TEST_F(BoundModeSwitch, PlanRunsOnItsModelAndBuildRestoresTheModelAndEffortBefore) {
    auto runtime = live_runtime();
    (void)runtime->queued_events();
    const rt::RuntimeAnswer<void> into_plan = switch_live_mode(*runtime, rt::SessionMode::plan);
    ASSERT_TRUE(into_plan) << into_plan.error().display();
    const auto planning = runtime->queued_events();
    EXPECT_EQ(live_tags(planning), (std::vector<std::uint8_t>{17, 18, 13})) << "model events before the mode";
    // Must be fatal, because the next line indexes the second event.
    ASSERT_EQ(planning.size(), 3U);
    // Index 1 is the model selection, the event with tag 18, between the provider change and the
    // mode change.
    EXPECT_EQ(std::get<rt::live::ModelSelection>(planning[1]).accepts_reasoning_effort, 1);
    EXPECT_TRUE(plan_flag->load());
    auto planned = model_in_use(*runtime);
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->model, "planner-1");
    EXPECT_EQ(planned->reasoning_effort, std::optional<std::string>("high")) << "the bound effort, in lower case";
    // Differs from a reconfigure, which raises the generation to 1: here the provider changes but
    // the number stays at 0.
    EXPECT_EQ(runtime->generation(), 0U) << "a mode switch keeps the generation";

    const rt::RuntimeAnswer<void> back = switch_live_mode(*runtime, rt::SessionMode::build);
    ASSERT_TRUE(back) << back.error().display();
    // Going back reports the same three events, as the restored model is again a change of
    // provider.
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

// The chat back end on the scripted server under the model id the runtime's configuration names.
capabilities::provider::ProviderPtr wire_model_provider(test_peers::ScriptedModelServer& server, const EnvSnapshot& env,
                                                        std::string model) {
    namespace chat = capabilities::provider::openai_compat;
    using namespace std::chrono_literals;
    chat::Settings settings = chat::new_settings("sk-test", server.url("/v1/"), std::move(model));
    // Millisecond delays keep a failing request from slowing the test down.
    settings.retry_policy = capabilities::provider::RetryPolicy{1ms, 2ms, 1};
    settings.header_timeout = 10s;
    auto provider = std::make_shared<chat::OpenAiCompatProvider>(std::move(settings),
                                                                 harness::testing::loopback_client(env),
                                                                 capabilities::provider::reasoning::ReasoningHistory::Include);
    provider->set_env(&env);
    return provider;
}

// One model round through the provider the live tree's `llm` row names, read to its end.
async::Task<bool> one_round_through_the_tree(std::shared_ptr<capabilities::provider::Provider> provider) {
    kernel::Message hello;
    hello.role = kernel::Role::User;
    hello.text = "which model are you?";
    const std::vector<kernel::Message> messages{hello};
    const std::vector<kernel::ToolDef> tools;
    const capabilities::provider::RequestOptions options;
    auto opened = co_await provider->request(messages, tools, options);
    // The result is either an event stream or another alternative, which means the request wasn't
    // opened; that counts as a failed round.
    auto* stream = std::get_if<capabilities::provider::EventStreamPtr>(&opened);
    if (!stream) co_return false;
    for (;;) {
        // An empty result marks the end of the stream. What the events contain isn't examined, so
        // `true` means only that the stream opened and was read to its end.
        auto event = co_await (*stream)->next();
        if (!event) co_return true;
    }
}

// Checks the switch from outside the runtime: the configuration could name the right model while
// the tree still sent requests through the old provider. Reading the model from the request body
// rules that out.
TEST_F(BoundModeSwitch, TheModelServerSeesThePlanModelBetweenTheTwoSwitches) {
    test_peers::ScriptedModelServer server;
    const EnvSnapshot wire_env = EnvSnapshot::from_map({});
    // A copy of the fixture's options with only the factory replaced. The fixture's tree was
    // mounted with a plain named provider, so requests can reach the server only after a switch
    // has called this factory.
    auto wire_start = std::make_shared<rt::StartOptions>(*options);
    wire_start->provider_factory = [&](const rt::RuntimeConfig& c) -> rt::ProviderOutcome {
        capabilities::coding::BuiltProvider built;
        built.provider = wire_model_provider(server, wire_env, c.settings.model->model);
        return built;
    };
    auto runtime = live_runtime(nullptr, wire_start);
    (void)runtime->queued_events();
    // The model the tree's conversation requests go to, as one request shows it to the server.
    auto model_on_the_wire = [&]() -> std::string {
        // Takes the path the tree itself prescribes: the `llm` row's configuration gives a
        // provider id, and the table turns it into a provider. Both are read on every call, so the
        // result follows the latest retune.
        const auto id = config_string(*app, "llm", "provider_id");
        if (!id || !providers->find(*id)) return "no provider in the tree";
        // The reply has to be queued before the request is made, or the server would have nothing
        // scripted to answer with.
        server.push(harness::testing::chat_text("ok"));
        if (!mounting.block_on(one_round_through_the_tree(providers->find(*id)))) return "the request failed";
        const auto requests = server.requests();
        if (requests.empty()) return "no request";
        // The last recorded request is the one just sent. If its body has no "model" field, the
        // result is an empty string and the comparison fails.
        return nlohmann::json::parse(requests.back().body).value("model", "");
    };

    ASSERT_TRUE(switch_live_mode(*runtime, rt::SessionMode::plan));
    EXPECT_EQ(live_tags(runtime->queued_events()), (std::vector<std::uint8_t>{17, 18, 13}))
        << "ProviderChanged, ModelSelection, then ModeChanged";
    EXPECT_EQ(model_on_the_wire(), "planner-1");

    ASSERT_TRUE(switch_live_mode(*runtime, rt::SessionMode::build));
    EXPECT_EQ(live_tags(runtime->queued_events()), (std::vector<std::uint8_t>{17, 18, 13}));
    EXPECT_EQ(model_on_the_wire(), "builder-1") << "the model in use before plan is back";
    // One request for each call of the helper; the switches themselves sent none to the server.
    EXPECT_EQ(server.requests().size(), 2U);
}

// Builds what the fixture's assembly builds, but throws when asked for a retuned tree, as an
// assembly that reads a settings file gone bad may.
class ThrowingRetuneAssembly final : public CodingHarnessAssembly {
public:
    explicit ThrowingRetuneAssembly(std::shared_ptr<CodingAssembly> inner) : inner_(std::move(inner)) {}
    Result<std::shared_ptr<HostBindings>> assemble_coding_harness(const parts::RuntimeParts& parts,
                                                                  const rt::RuntimeConfig& config,
                                                                  const rt::StartOptions& options) override {
        return inner_->assemble_coding_harness(parts, config, options);
    }
    Result<plexus::App> mount_host_rows(std::shared_ptr<HostBindings> bindings, const HostInterface& host,
                                        std::shared_ptr<capabilities::provider::Provider> provider) override {
        return inner_->mount_host_rows(std::move(bindings), host, std::move(provider));
    }
    // The one method that doesn't delegate. A mode switch reaches it when it asks for the retuned
    // rows, so the exception arises in the middle of the switch.
    Result<std::vector<plexus::RowEntry>> retune_entries(const HostBindings&, host_rows::ProviderTable&,
                                                         std::shared_ptr<capabilities::provider::Provider>) override {
        throw std::runtime_error("settings file vanished");
    }

private:
    std::shared_ptr<CodingAssembly> inner_;
};

// An exception from either collaborator has to come back as an ordinary error in the reply, with
// the mode and model unchanged and the runtime still able to answer a further command.
TEST_F(BoundModeSwitch, AThrowFromTheAssemblyOrTheProviderFactoryFailsTheSwitchAndTheRuntimeGoesOn) {
    auto throwing_factory = std::make_shared<rt::StartOptions>(*options);
    throwing_factory->provider_factory = [](const rt::RuntimeConfig&) -> rt::ProviderOutcome {
        throw std::runtime_error("login store unreadable");
    };
    // A null member means the fixture's own object is used, so each case breaks exactly one
    // collaborator. The expected text is a prefix naming the failed step, followed by the
    // exception's message.
    struct Case {
        const char* name;
        std::shared_ptr<CodingHarnessAssembly> assembly;
        std::shared_ptr<const rt::StartOptions> options;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"assembly", std::make_shared<ThrowingRetuneAssembly>(assembly), nullptr,
         "assembling the retuned harness failed: settings file vanished"},
        {"provider factory", nullptr, throwing_factory, "the provider factory failed: login store unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases use the same mounted tree and the same plan flag, without a new SetUp. If the
        // first refused switch left the flag set, the second case would fail as well.
        auto runtime = live_runtime(c.assembly, c.options);
        const rt::RuntimeAnswer<void> refused = switch_live_mode(*runtime, rt::SessionMode::plan);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), rt::RuntimeError::Kind::ReconfigureFailed);
        EXPECT_EQ(refused.error().text(), c.text);
        EXPECT_FALSE(plan_flag->load()) << "the mode stays as it was";
        // This is a second command sent after the failure, so getting an answer also shows that
        // the exception didn't end the runtime's loop.
        auto in_use = model_in_use(*runtime);
        ASSERT_TRUE(in_use) << "the runtime still answers";
        EXPECT_EQ(in_use->model, "builder-1");
    }
}

}  // namespace
}  // namespace quorvel::coding::on_harness::test
