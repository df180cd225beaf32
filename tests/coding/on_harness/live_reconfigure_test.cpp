// Reconfiguring a runtime whose coding tree is mounted: the tree is retuned in place and a running
// turn goes on, with the phase it had.
#include <gtest/gtest.h>

#include <algorithm>

#include "assembly_fixture.hpp"
#include "base/async/runtime.hpp"
#include "coding/host_rows/provider_table.hpp"
#include "coding/on_harness/build_coding_app.hpp"
#include "coding/runtime/reconfigure.hpp"
#include "coding/runtime/start_options.hpp"
#include "support/git_repo.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::on_harness::test {
namespace {

namespace rt = runtime;

// Builds the configuration both sides of a reconfigure start from; two calls with the same root
// differ only in the model name. The fixture assembles and mounts a tree for "old-model", then
// hands that tree, its assembly, start options and provider table to a scripted runtime. Each test
// sends a Reconfigure command carrying a "new-model" configuration and then inspects the same
// shared objects, so a change made in place is visible without asking the runtime for them.
rt::RuntimeConfig live_config_on(const std::filesystem::path& root, std::string model) {
    rt::RuntimeConfig config;
    config.settings.working_dir = root / "wd";
    config.settings.product_dirs.user_data_dir = root / "home";
    config::ResolvedModel resolved;
    resolved.model = std::move(model);
    resolved.provider = "scripted";
    resolved.reasoning_effort = "high";
    config.settings.model = std::move(resolved);
    return config;
}

// A mounted tree of inert rows over the real assembly, handed to a scripted runtime.
class ReconfigureInPlace : public ::testing::Test {
protected:
    // Runs once before each test body, and the phase test calls it again per case, so it replaces
    // every shared object except the scratch directory.
    void SetUp() override {
        config = live_config_on(scratch.path(), "old-model");
        std::filesystem::create_directories(config.settings.working_dir);
        auto start = std::make_shared<rt::StartOptions>();
        // The provider carries the model name of the configuration it was built from, so reading
        // its model later tells which configuration produced it.
        start->provider_factory = [](const rt::RuntimeConfig& c) -> rt::ProviderOutcome {
            capabilities::coding::BuiltProvider built;
            built.provider = named_provider(c.settings.model->model);
            return built;
        };
        // First of two passes: an assembly without a catalogue fills `names`, its result ignored,
        // and the inert catalogue is then made from those names. The second assembly uses that
        // catalogue for the tree that is really mounted.
        CodingAssembly bare(HarnessOptions{}, nullptr, nullptr);
        plexus::App names;
        (void)build_coding_app(bare, parts::RuntimeParts{}, config, *start, names);
        assembly = std::make_shared<CodingAssembly>(HarnessOptions{}, inert_catalogue_for(names), nullptr);
        auto bindings = assembly->assemble_coding_harness(parts::RuntimeParts{}, config, *start);
        ASSERT_TRUE(bindings) << bindings.error().message();
        auto resolved = assembly->mount_host_rows(*bindings, no_host_interface(), named_provider("old-model"));
        ASSERT_TRUE(resolved) << resolved.error().message();
        app = std::make_shared<plexus::App>(std::move(*resolved));
        // The same table the bindings hold, so entries added or dropped by a retune show up in the
        // fixture.
        providers = (*bindings)->provider_table;
        ASSERT_TRUE(mounting.block_on(plexus::mount_rows(*app, plexus::enabled_entries(*app))));
        options = std::move(start);
    }

    // Must be called after SetUp, since the kit copies the fixture's current pointers. The
    // optional `turn` callback runs last and can therefore add to or override the state set before
    // it.
    std::unique_ptr<quorvel::testing::ScriptedRuntime> runtime_with(std::function<void(rt::RuntimeState&)> turn) {
        quorvel::testing::ScriptedRuntimeOptions o;
        o.prepare = [this, turn](rt::RuntimeState& state) {
            state.config = config;
            state.provider = named_provider("old-model");
            state.app = app;
            state.harness_kit = rt::HarnessKit{assembly, options, providers};
            if (turn) turn(state);
        };
        return std::make_unique<quorvel::testing::ScriptedRuntime>(std::move(o));
    }

    // Two layers can fail: no reply at all becomes "unavailable", while a reply is passed on as it
    // is, either the new generation number or the runtime's own error.
    rt::RuntimeAnswer<std::uint64_t> reconfigure(quorvel::testing::ScriptedRuntime& runtime, std::string model) {
        auto next = std::make_shared<const rt::RuntimeConfig>(live_config_on(scratch.path(), std::move(model)));
        auto answer = runtime.ask<std::uint64_t>(
            [&](auto reply) { return rt::command::Reconfigure{0, next, std::move(reply)}; });
        if (!answer) return rt::RuntimeError::unavailable();
        return std::move(*answer);
    }

    quorvel::testing::ScratchDir scratch;
    rt::RuntimeConfig config;
    std::shared_ptr<const rt::StartOptions> options;
    std::shared_ptr<CodingAssembly> assembly;
    std::shared_ptr<plexus::App> app;
    std::shared_ptr<host_rows::ProviderTable> providers;
    // Declared last and so destroyed first, before the app whose rows were mounted on it.
    async::Runtime mounting;
};

TEST_F(ReconfigureInPlace, ARunningTurnGoesOnAndKeepsItsPhase) {
    struct Case {
        const char* name;
        bool turn;
        bool open_question;
        rt::RuntimePhase phase;
    };
    const std::vector<Case> cases = {
        {"no turn", false, false, rt::RuntimePhase::Idle},
        {"running turn", true, false, rt::RuntimePhase::Running},
        {"open question", true, true, rt::RuntimePhase::AwaitingAnswer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case. Without it the second case would start from a tree already on
        // "new-model" with a "gen-1" provider, and the checks below could pass without any work
        // being done.
        SetUp();
        auto runtime = runtime_with([&](rt::RuntimeState& state) {
            if (!c.turn) return;
            // These fields together describe a turn in flight. The open request is what separates
            // AwaitingAnswer from Running in the third case.
            state.active_turn = 1;
            state.turn_counter = 1;
            state.turn_in_flight = true;
            state.turn_record = rt::TurnRecord{"old-model", "scripted"};
            if (c.open_question) state.open_requests.emplace(4, "question");
        });
        (void)runtime->queued_events();
        // The event queue was drained just above, so whatever is read from it below was caused by
        // this command.
        auto answer = reconfigure(*runtime, "new-model");
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(*answer, 1U);
        EXPECT_EQ(runtime->generation(), 1U);
        EXPECT_EQ(runtime->phase(), c.phase);
        EXPECT_TRUE(runtime->script->commands().empty()) << "the agent was neither stopped nor interrupted";
        EXPECT_EQ(config_string(*app, "persona-quorvel", "model"), "new-model");
        // The provider key follows the generation: the answer 1 goes with "gen-1", and the entry
        // for generation 0 must be gone.
        ASSERT_NE(providers->find("gen-1"), nullptr);
        EXPECT_EQ(providers->find("gen-0"), nullptr);

        std::vector<std::size_t> order;
        bool turn_info = false;
        for (const auto& event : runtime->queued_events()) {
            order.push_back(event.index());
            if (std::holds_alternative<rt::live::TurnInfo>(event)) turn_info = true;
            if (const auto* selection = std::get_if<rt::live::ModelSelection>(&event)) {
                EXPECT_EQ(selection->provider, "scripted");
                EXPECT_NE(selection->reasoning_effort, 0) << "high is a known effort";
            }
        }
        EXPECT_EQ(turn_info, c.turn) << "a running turn learns its new record";
        // Compares events by their variant alternative only, so default-built values are enough
        // and their fields don't matter.
        const auto index_of = [](rt::LiveEvent e) { return e.index(); };
        // Takes the last three events, or fewer if fewer came. With five events it starts at index
        // 2; with two it yields both, and the comparison fails instead of stepping before the
        // beginning. TurnInfo, sent only when a turn runs, may come earlier without disturbing the
        // check.
        const auto tail = std::vector<std::size_t>(order.end() - std::min<std::size_t>(order.size(), 3), order.end());
        EXPECT_EQ(tail, (std::vector<std::size_t>{index_of(rt::live::ProviderChanged{}),
                                                  index_of(rt::live::ModelSelection{}),
                                                  index_of(rt::live::OperationFinished{})}));
    }
}

// The review slot holds a provider of its own beside the tree's, so a retune has to replace it too
// or reviews would stay on the old model.
TEST_F(ReconfigureInPlace, TheReviewSlotFollowsTheRetunedModel) {
    using Slot = Guarded<std::optional<std::shared_ptr<capabilities::provider::Provider>>>;
    auto review = std::make_shared<Slot>("review slot poisoned");
    *review->lock() = named_provider("old-model");
    auto runtime = runtime_with([&](rt::RuntimeState& state) { state.parts->review_slot = review; });
    auto answer = reconfigure(*runtime, "new-model");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_TRUE(runtime->script->commands().empty()) << "retuned in place";
    // Locked only after the answer has arrived, because the reconfigure needs the slot's lock to
    // put the new provider in.
    auto held = review->lock();
    // Two levels can be empty: the optional inside the guard, then the shared pointer inside the
    // optional.
    ASSERT_TRUE(*held && **held);
    EXPECT_EQ((**held)->model(), "new-model");
}

}  // namespace
}  // namespace quorvel::coding::on_harness::test
