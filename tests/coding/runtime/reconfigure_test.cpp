// Reconfiguring a live runtime through its handle: the refusals that change nothing, a stop that
// cannot be verified, and a failed composition with each rollback.
#include "coding/runtime/reconfigure.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "coding/on_harness/assembly_fixture.hpp"
#include "coding/host_rows/provider_table.hpp"
#include "coding/runtime/agent_stop.hpp"
#include "coding/runtime/start_fake_rows.hpp"
#include "plexus/context.hpp"
#include "coding/runtime/runtime_task.hpp"
#include "coding/runtime/start_options.hpp"
#include "support/captured_log.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace fe = harness::frontend;
using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;

// Fills the model settings and leaves the other fields at their defaults. The provider is
// "scripted" whatever the model, so two configurations built here differ by model name alone, and
// expectations such as {"new-model", "scripted"} rest on that.
RuntimeConfig reconfig_config_on(std::string model) {
    RuntimeConfig config;
    config::ResolvedModel resolved;
    resolved.model = std::move(model);
    resolved.provider = "scripted";
    config.settings.model = std::move(resolved);
    return config;
}

// Builds a provider for the configuration's model, or fails with `failure`.
ProviderBuilder reconfig_factory(std::optional<std::string> failure = std::nullopt) {
    // Captures the failure by value because the builder is copied into the start options and
    // called long after this function has returned.
    return [failure](const RuntimeConfig& config) -> ProviderOutcome {
        // The text in the second member is what the refusal test expects to read back, word for
        // word, as the runtime's answer.
        if (failure) return capabilities::coding::ProviderFailure{{}, *failure};
        capabilities::coding::BuiltProvider built;
        // A configuration without a model gives a provider with an empty name instead of reading
        // an empty optional.
        built.provider = on_harness::test::named_provider(config.settings.model ? config.settings.model->model : "");
        return built;
    };
}

// An assembly whose tree never assembles.
class ReconfigBrokenAssembly final : public on_harness::CodingHarnessAssembly {
public:
    Result<std::shared_ptr<on_harness::HostBindings>> assemble_coding_harness(const parts::RuntimeParts&,
                                                                              const RuntimeConfig&,
                                                                              const StartOptions&) override {
        return Error("settings unreadable");
    }
    Result<plexus::App> mount_host_rows(std::shared_ptr<on_harness::HostBindings>, const on_harness::HostInterface&,
                                        std::shared_ptr<capabilities::provider::Provider>) override {
        // Mounting takes the bindings that assembling returns, and here there are none. The
        // differing text would show which of the two steps an answer came from.
        return Error("never reached");
    }
};

// Mounts successfully without touching its context, which gives a composed tree a second row
// beside the one that provides the handle.
class ReconfigurePlainRow final : public plexus::Plugin {
public:
    std::string_view id() const override { return "plain"; }
    std::string_view description() const override { return "does nothing"; }
    plexus::Async<Result<void>> mount(plexus::Context, const plexus::RowConfig&) override { co_return ok(); }
};

// Composes a tree of a plain row and the handle row; the first `failures` assemblies fail.
class ComposingAssembly final : public on_harness::CodingHarnessAssembly {
public:
    // The count is of assemblies, not of reconfigure requests, since a change that fails and is
    // rolled back assembles twice. With 1 the change fails and the rollback works; with 9 both
    // fail; with 0 the first attempt succeeds.
    explicit ComposingAssembly(int failures) : failures_(failures) {}
    Result<std::shared_ptr<on_harness::HostBindings>> assemble_coding_harness(const parts::RuntimeParts&,
                                                                              const RuntimeConfig&,
                                                                              const StartOptions&) override {
        if (failures_ > 0) {
            --failures_;
            return Error("settings unreadable");
        }
        // Success hands back null bindings. That works because mount_host_rows below ignores its
        // bindings argument; a version that reads them needs a real object here.
        return std::shared_ptr<on_harness::HostBindings>();
    }
    Result<plexus::App> mount_host_rows(std::shared_ptr<on_harness::HostBindings>, const on_harness::HostInterface&,
                                        std::shared_ptr<capabilities::provider::Provider> provider) override {
        // Copies the name into a string so a test can read it after the provider is gone. A failed
        // assembly leaves the value of the last mounted tree, or an empty string if none was
        // mounted.
        last_model = provider ? std::string(provider->model()) : "";
        plexus::PluginRegistry registry;
        plexus::plugin::register_plugin(registry, std::make_shared<ReconfigurePlainRow>());
        // Both plugins are registered whatever with_handle says. The entries below decide which
        // rows the tree gets, so leaving out the handle means leaving out its entry, not its
        // plugin.
        plexus::plugin::register_plugin(registry, std::make_shared<start_testing::StartUiHandleRow>());
        // The second value picks the plugin by its id, so "plain" has to match what
        // ReconfigurePlainRow::id() returns.
        std::vector<plexus::RowEntry> entries = {{"base", "plain", {}, false}};
        if (with_handle) entries.push_back({"ui", "fake-ui-handle", {}, false});
        return plexus::context::new_root_context(std::move(registry), std::move(entries));
    }
    std::string last_model;
    // Set it before composing: it is read when the tree is mounted, and a later change does not
    // alter a tree that already exists.
    bool with_handle = true;

private:
    int failures_;
};

// The refusal cases fill this struct by position, so {reconfig_factory(), false} means a factory
// and no parts. Reordering the fields, or adding one before with_parts, would change what those
// cases test while they still compile.
struct ReconfigureSetup {
    ProviderBuilder factory = reconfig_factory();
    bool with_parts = true;
    bool with_provider = true;
    bool turn_running = false;
    // The default assembly fails, so a request that should have been refused at entry but went on
    // to compose would answer "settings unreadable" instead of the expected refusal.
    std::shared_ptr<on_harness::CodingHarnessAssembly> assembly = std::make_shared<ReconfigBrokenAssembly>();
};

ScriptedRuntimeOptions reconfig_runtime(ReconfigureSetup setup) {
    ScriptedRuntimeOptions options;
    // Phase, reason and engine are set together, so the runtime starts out consistent: it has no
    // provider, it can say why, and no engine is running.
    if (!setup.with_provider) {
        options.start_phase = RuntimePhase::ProviderUnavailable;
        options.reason = ProviderUnavailableReason::AuthenticationRequired;
        options.with_engine = false;
    }
    // The hook holds its own copy of the setup, because it is stored in the returned options and
    // runs after the parameter is gone. Tests that need more state wrap this hook and call it
    // first.
    options.prepare = [setup](RuntimeState& state) {
        state.config = reconfig_config_on("old-model");
        if (!setup.with_parts) state.parts.reset();
        if (setup.with_provider) state.provider = on_harness::test::named_provider("old-model");
        auto start = std::make_shared<StartOptions>();
        // The runtime gets its provider factory through the start options and its assembly through
        // the harness kit; both have to be in place before a reconfigure request arrives.
        start->provider_factory = setup.factory;
        state.harness_kit.options = std::move(start);
        state.harness_kit.assembly = setup.assembly;
        if (setup.turn_running) {
            // A running turn is spread over four fields that have to agree. The turn number 1 set
            // here is the one the stop test later expects in the turn's end event.
            state.active_turn = 1;
            state.turn_counter = 1;
            state.turn_in_flight = true;
            state.phase = RuntimePhase::Running;
        }
    };
    return options;
}

// The generation is the one the caller believes is current. A match lets the change go ahead; an
// older or unknown number is answered with Busy.
RuntimeAnswer<std::uint64_t> reconfigure_to(ScriptedRuntime& runtime, std::string model, std::uint64_t generation) {
    auto config = std::make_shared<const RuntimeConfig>(reconfig_config_on(std::move(model)));
    auto answer = runtime.ask<std::uint64_t>([&](auto reply) {
        return command::Reconfigure{generation, config, std::move(reply)};
    });
    // Two results are nested here: the outer one says whether an answer came back at all, the
    // inner one is the runtime's own success or error. A missing answer is folded into an
    // unavailable error so callers check one result.
    if (!answer) return RuntimeError::unavailable();
    return std::move(*answer);
}

// The configuration the runtime answers with at `generation`; empty when it answers an error.
std::string reconfig_current_model(ScriptedRuntime& runtime, std::uint64_t generation) {
    auto answer = runtime.ask<std::shared_ptr<RuntimeConfig>>(
        [&](auto reply) { return command::CurrentConfig{generation, std::move(reply)}; });
    // Tests from the outside in, as each step dereferences the one before: the reply, the
    // runtime's result, the shared pointer, then the optional model. Any of them missing gives the
    // empty string, which the tests read as a refusal.
    if (!answer || !*answer || !**answer || !(**answer)->settings.model) return "";
    return (**answer)->settings.model->model;
}

// Keeps the notice texts in the order they were emitted and drops other events, so a test can
// compare the whole list and catch an extra notice as well as a missing one.
std::vector<std::string> reconfig_notices(const std::vector<LiveEvent>& events) {
    std::vector<std::string> notices;
    for (const auto& event : events) {
        const auto* transcript = std::get_if<live::Transcript>(&event);
        if (!transcript || !transcript->event) continue;
        if (const auto* notice = std::get_if<fe::NoticeText>(transcript->event.get())) notices.push_back(notice->text);
    }
    return notices;
}

TEST(Reconfigure, RefusalsAtEntryChangeNothing) {
    struct Case {
        const char* name;
        ReconfigureSetup setup;
        std::uint64_t generation;
        RuntimeError::Kind kind;
        std::string text;
    };
    // An empty setup takes the defaults, and ProviderBuilder{} is a function with no target. The
    // runtime starts at generation 0, so 7 matches nothing and is refused before the otherwise
    // good factory matters.
    const std::vector<Case> cases = {
        {"stale generation", {}, 7, RuntimeError::Kind::Busy, ""},
        {"no parts", {reconfig_factory(), false}, 0, RuntimeError::Kind::Unavailable, ""},
        {"factory error", {reconfig_factory("retry_max_attempts must be at least 1")}, 0,
         RuntimeError::Kind::ReconfigureFailed, "retry_max_attempts must be at least 1"},
        {"no factory", {ProviderBuilder{}}, 0, RuntimeError::Kind::ReconfigureFailed,
         "the front end gave no provider factory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new runtime for each case keeps one refusal from affecting the next, so the generation
        // and phase checks below speak about a single request.
        ScriptedRuntime runtime(reconfig_runtime(c.setup));
        auto answer = reconfigure_to(runtime, "new-model", c.generation);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), c.kind);
        EXPECT_EQ(answer.error().text(), c.text);
        EXPECT_EQ(runtime.generation(), 0U);
        EXPECT_EQ(runtime.phase(), RuntimePhase::Idle);
        if (c.setup.with_parts) EXPECT_EQ(reconfig_current_model(runtime, 0), "old-model");
        EXPECT_TRUE(runtime.script->commands().empty()) << "the agent was not touched";
    }
}

TEST(Reconfigure, AStopThatCannotBeVerifiedDuringATurnStopsTheRuntime) {
    // A turn a goal holds for its evaluation is still the runtime's turn: it ends once as well.
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "a turn a goal holds" : "a turn running");
        ReconfigureSetup setup;
        // The held case leaves the in-flight flag and the Running phase unset; its turn is
        // described by the goal and held_turn in the wrapper below.
        setup.turn_running = !held;
        ScriptedRuntimeOptions options = reconfig_runtime(setup);
        if (held) {
            // The init capture copies the earlier hook before the assignment replaces it. Calling
            // options.prepare from inside the new hook instead would make it call itself.
            options.prepare = [prepare = options.prepare](RuntimeState& state) {
                prepare(state);
                state.goal = goal::new_state(1, "ship it", 0, 0, state.clock->mono_now());
                state.active_turn = 1;
                state.turn_counter = 1;
                state.held_turn.emplace();
            };
        }
        ScriptedRuntime runtime(std::move(options));
        // The scripted agent does not end when asked to close, so the stop can finish only by
        // running out of its grace time on the manual clock.
        runtime.script->ends_on_close = false;
        // The test thread blocks inside reconfigure_to, so a second thread has to move the clock.
        // It first waits until the close command has been recorded, because time advanced before
        // the stop began would not count towards its grace period.
        std::thread advancer([&] {
            // This limit uses real time, unlike the runtime's manual clock. If no close is seen
            // the loop still ends and the clock is still advanced, so the join below does not wait
            // on this loop for good.
            const auto give_up = std::chrono::steady_clock::now() + quorvel::testing::kRuntimeTestPatience;
            while (std::chrono::steady_clock::now() < give_up) {
                const auto numbers = runtime.script->command_numbers();
                // The command number is taken from the variant itself, so adding or reordering
                // engine commands does not break the comparison.
                if (std::count(numbers.begin(), numbers.end(), EngineCommand(fe::Close{}).index()) > 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            runtime.clock.advance(kAgentStopGrace);
        });
        auto answer = reconfigure_to(runtime, "new-model", 0);
        // Joined before the first assertion, because a failing ASSERT returns from the test and
        // destroying a thread that is still joinable terminates the process.
        advancer.join();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), RuntimeError::Kind::ReconfigureFailed);
        // Pins the length as well as the wording: the two joined literals below have 92 and 30
        // characters, 122 together. A space lost at the seam would show up here as 121.
        EXPECT_EQ(answer.error().text().size(), 122U);
        EXPECT_EQ(answer.error().text(),
                  "provider reconfiguration timed out while stopping the active agent; the latest conversation "
                  "snapshot could not be verified");
        // The phase ends at Stopped while the generation stays 0: the agent's end could not be
        // confirmed, so the runtime neither goes back to Idle nor counts the change as made.
        EXPECT_EQ(runtime.phase(), RuntimePhase::Stopped);
        EXPECT_EQ(runtime.generation(), 0U);
        // Read once into a variable, because both the turn-end count and the notice check below
        // work on the same list.
        auto events = runtime.queued_events();
        std::vector<live::TurnEnded> ends;
        for (const LiveEvent& event : events)
            if (const auto* end = std::get_if<live::TurnEnded>(&event)) ends.push_back(*end);
        ASSERT_EQ(ends.size(), 1U) << "the turn ends once";
        EXPECT_EQ(ends[0].code, 5);
        EXPECT_EQ(ends[0].turn, 1U);
        // The asker and those who follow events get the same sentence, and it is the sole notice.
        EXPECT_EQ(reconfig_notices(events), std::vector<std::string>{answer.error().text()});
        EXPECT_EQ(reconfig_current_model(runtime, 0), "old-model");
    }
}

TEST(Reconfigure, AFailedCompositionGoesBackToWhatTheRuntimeHad) {
    struct Case {
        const char* name;
        bool with_provider;
        RuntimePhase phase;
        std::vector<std::string> notices;
    };
    const std::vector<Case> cases = {
        // Without a provider before, the runtime says again why it has none.
        {"no provider before", false, RuntimePhase::ProviderUnavailable, {}},
        {"rollback fails too", true, RuntimePhase::Stopped, {"provider reconfigure rollback failed: settings unreadable"}},
        {"rollback good", true, RuntimePhase::Idle, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReconfigureSetup setup;
        setup.with_provider = c.with_provider;
        // The change uses up one failure and its rollback would use a second, so 1 lets the
        // rollback through and 9 fails both. The choice hangs on the case name: renaming "rollback
        // good" would silently turn it into the nine-failure case.
        auto assembly = std::make_shared<ComposingAssembly>(std::string_view(c.name) == "rollback good" ? 1 : 9);
        setup.assembly = assembly;
        ScriptedRuntime runtime(reconfig_runtime(setup));
        const auto before = runtime.queued_events();
        auto answer = reconfigure_to(runtime, "new-model", 0);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), RuntimeError::Kind::ReconfigureFailed);
        // The asker is told why the change itself failed. A failed rollback is reported
        // separately, as the prefixed notice checked below, and does not replace this text.
        EXPECT_EQ(answer.error().text(), "settings unreadable");
        EXPECT_EQ(runtime.phase(), c.phase);
        EXPECT_EQ(runtime.generation(), 0U);
        // The old configuration can still be read at generation 0 in each of the three outcomes,
        // even when the runtime has ended up Stopped.
        EXPECT_EQ(reconfig_current_model(runtime, 0), "old-model");
        EXPECT_EQ(reconfig_notices(runtime.queued_events()), c.notices);
        if (!c.with_provider) {
            EXPECT_EQ(runtime.handle->provider_unavailable(), ProviderUnavailableReason::AuthenticationRequired);
        }
        if (c.phase == RuntimePhase::Idle) {
            // The change failed before mounting, so "old-model" was recorded by the rollback's
            // tree. Without a rebuild the value would still be the empty string it started with.
            EXPECT_EQ(assembly->last_model, "old-model") << "the rebuilt tree runs on the old configuration";
            EXPECT_FALSE(runtime.handle->provider_unavailable());
        }
    }
}

// An assembly that builds trees but cannot retune one: the in-place path fails after it began.
class NoRetuneAssembly final : public on_harness::CodingHarnessAssembly {
public:
    // The class overrides assembling and mounting and nothing for retuning, so the refusal text
    // the test expects comes from neither body here.
    Result<std::shared_ptr<on_harness::HostBindings>> assemble_coding_harness(const parts::RuntimeParts&,
                                                                              const RuntimeConfig&,
                                                                              const StartOptions&) override {
        return std::make_shared<on_harness::HostBindings>();
    }
    Result<plexus::App> mount_host_rows(std::shared_ptr<on_harness::HostBindings>, const on_harness::HostInterface&,
                                        std::shared_ptr<capabilities::provider::Provider>) override {
        return plexus::App{};
    }
};

TEST(Reconfigure, AFailedRetuneInPlaceRestoresThePhaseAndKeepsTheTurn) {
    ReconfigureSetup setup;
    setup.turn_running = true;
    setup.assembly = std::make_shared<NoRetuneAssembly>();
    ScriptedRuntimeOptions options = reconfig_runtime(setup);
    options.prepare = [inner = options.prepare](RuntimeState& state) {
        inner(state);
        // A live tree and a provider table are what the other setups lack. With both present the
        // change tries to retune in place instead of stopping the agent, so this test covers that
        // path and not composition.
        state.app = std::make_shared<plexus::App>();
        state.app->entries = {{"kept", "plain", {}, false}};
        state.harness_kit.providers = std::make_shared<host_rows::ProviderTable>();
    };
    ScriptedRuntime runtime(std::move(options));
    auto answer = reconfigure_to(runtime, "new-model", 0);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), RuntimeError::Kind::ReconfigureFailed);
    EXPECT_EQ(answer.error().text(), "this harness assembly cannot retune a live tree");
    // Running is the phase from before the request, not Idle: the turn goes on with the old
    // provider after the failed attempt.
    EXPECT_EQ(runtime.phase(), RuntimePhase::Running);
    EXPECT_EQ(runtime.generation(), 0U);
    EXPECT_EQ(reconfig_current_model(runtime, 0), "old-model");
    EXPECT_TRUE(runtime.script->commands().empty()) << "the turn was not interrupted";
}

// Without a tree to retune the agent is stopped and a new tree composed around the new provider.
TEST(Reconfigure, StopAndComposeMovesTheRuntimeOntoTheNewProvider) {
    ReconfigureSetup setup;
    // The test keeps its own pointer to the assembly so it can ask afterwards which model the new
    // tree was mounted with.
    auto assembly = std::make_shared<ComposingAssembly>(0);
    setup.assembly = assembly;
    ScriptedRuntime runtime(reconfig_runtime(setup));
    (void)runtime.queued_events();
    auto answer = reconfigure_to(runtime, "new-model", 0);
    ASSERT_TRUE(answer) << answer.error().text();
    // A successful answer carries the new generation, here 0 + 1 = 1. Later requests have to use
    // that number.
    EXPECT_EQ(*answer, 1U);
    EXPECT_EQ(runtime.generation(), 1U);
    EXPECT_EQ(runtime.phase(), RuntimePhase::Idle);
    EXPECT_EQ(reconfig_current_model(runtime, 1), "new-model");
    EXPECT_EQ(reconfig_current_model(runtime, 0), "") << "the old generation is refused";
    EXPECT_NE(assembly->last_model.find("new-model"), std::string::npos) << assembly->last_model;
    EXPECT_EQ(runtime.handle->config_strings->read(), (ConfigStrings{"new-model", "scripted"}));

    // Collects one tag per event in the order of emission, so the order checks below can work on
    // positions.
    std::vector<std::uint8_t> tags;
    for (const auto& event : runtime.queued_events()) {
        if (const auto* changed = std::get_if<live::ProviderChanged>(&event)) {
            EXPECT_EQ(changed->configured, "scripted");
            EXPECT_EQ(changed->live, "new-model");
        }
        tags.push_back(live_event_tag(event));
    }
    // Gives the position of the first event of a kind, or tags.size() when there is none. The
    // comparison relies on live_event_tag returning the variant index of the event.
    const auto at = [&](auto alternative) {
        const auto tag = static_cast<std::uint8_t>(LiveEvent(alternative).index());
        return std::find(tags.begin(), tags.end(), tag) - tags.begin();
    };
    const auto started = at(live::OperationStarted{}), changed = at(live::ProviderChanged{}),
               selection = at(live::ModelSelection{}), finished = at(live::OperationFinished{});
    // Together with the chain below this proves that the four events exist. With tags of size 6, a
    // missing ProviderChanged would be at 6, and 6 < selection could not hold once selection <
    // finished < 6.
    ASSERT_LT(finished, static_cast<std::ptrdiff_t>(tags.size()));
    EXPECT_LT(started, changed);
    EXPECT_LT(changed, selection);
    EXPECT_LT(selection, finished);

    // A request against the generation before the change changes nothing.
    auto stale = reconfigure_to(runtime, "third-model", 0);
    // The first change moved the runtime to generation 1, so 0 is now as stale as the 7 in the
    // refusal test and gets the same Busy kind.
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind(), RuntimeError::Kind::Busy);
    EXPECT_EQ(reconfig_current_model(runtime, 1), "new-model");
}

// Calls the composing function directly, without a scripted runtime around it, so its result, its
// error and the strings it publishes can be checked on their own.
TEST(HarnessRetune, ComposingARuntimeTreeNeedsTheHandleRowAndPublishesTheSelection) {
    async::Runtime runtime;
    ManualClock clock;
    const RuntimeConfig config = reconfig_config_on("m2");
    for (const bool with_handle : {true, false}) {
        SCOPED_TRACE(with_handle ? "with the handle row" : "without it");
        ComposingAssembly assembly(0);
        assembly.with_handle = with_handle;
        parts::RuntimeParts parts;
        // Copied afresh for each pass, so whatever composing does to its configuration cannot
        // carry over into the second pass.
        RuntimeConfig composed_config = config;
        ConfigStringCell strings;
        auto composed = runtime.block_on(on_harness::compose_runtime_app(
            assembly, parts, composed_config, StartOptions{}, on_harness::test::named_provider("m2"), clock, &strings));
        // Checked before the two passes part ways: the model and provider strings are published
        // even when the tree is then refused for lacking a handle.
        EXPECT_EQ(strings.read(), (ConfigStrings{"m2", "scripted"}));
        if (!with_handle) {
            ASSERT_FALSE(composed);
            EXPECT_EQ(composed.error().message(), "the `ui-handle` row must provide a handle");
            continue;
        }
        ASSERT_TRUE(composed) << composed.error().message();
        ASSERT_TRUE(composed->app);
        EXPECT_TRUE(composed->app->mounted.contains("ui"));
        // This call takes the handle out of the tree, so the order of the two expectations
        // matters: a further call placed before them would make the first one fail.
        EXPECT_TRUE(engine_of_app(composed->app)) << "the agent's handle is there to take";
        EXPECT_FALSE(engine_of_app(composed->app)) << "and only once";
    }
}

// One constant serves both for planting the key and for searching the outputs, so the two cannot
// drift apart. It has to stay a text that no log line or event would contain by chance.
constexpr std::string_view kRunningKey = "sk-h51d-running-9f3e27c1";

// A runtime on account "acct-a" whose key shows up nowhere but in the provider it builds.
RuntimeConfig keyed_config(std::string model) {
    // Secrets go into five places: the model, the web search settings, and in the file the
    // account, the older provider entry and the web search. CurrentConfigAnswersWithoutAnyKey
    // checks the same five, so a new secret field belongs in both.
    RuntimeConfig config = reconfig_config_on(std::move(model));
    config.settings.model->account = "acct-a";
    config.settings.model->base_url = "https://a.example/v1";
    config.settings.model->api_key = config::Secret(std::string(kRunningKey));
    config.settings.web_search.provider = "exa";
    config.settings.web_search.api_key = config::Secret("sk-h51d-search");
    auto file = std::make_shared<config::Config>();
    config::ProviderAccountConfig account;
    account.provider = "openai";
    account.base_url = "https://a.example/v1";
    account.api_key = config::Secret(std::string(kRunningKey));
    // The account name, address and key match those of the resolved model above, so the file and
    // the resolved settings describe the same account.
    file->provider_accounts["acct-a"] = account;
    config::ProviderConfig legacy;
    legacy.type = "openai";
    legacy.api_key = config::Secret("sk-h51d-legacy");
    file->providers["legacy"] = legacy;
    file->web_search.api_key = config::Secret("sk-h51d-search");
    config.settings.config = std::move(file);
    return config;
}

// Remembers the key of every provider it is asked to build.
struct KeyRecordingFactory {
    // Shared, because the builder is copied into the setup and the start options. Each copy
    // appends to this one vector, which the test reads through its own factory object.
    std::shared_ptr<std::vector<std::string>> keys = std::make_shared<std::vector<std::string>>();
    ProviderBuilder builder() const {
        return [keys = keys](const RuntimeConfig& config) -> ProviderOutcome {
            // Expects a configuration with a model. A missing key is recorded as "(none)" rather
            // than skipped, so the vector's length is also the number of providers built.
            const auto& key = config.settings.model->api_key;
            keys->push_back(key ? key->expose() : "(none)");
            capabilities::coding::BuiltProvider built;
            built.provider = on_harness::test::named_provider(config.settings.model->model);
            return built;
        };
    }
};

// The first `failed_compositions` trees fail to assemble.
ScriptedRuntimeOptions keyed_runtime(const KeyRecordingFactory& factory, int failed_compositions = 0) {
    ReconfigureSetup setup;
    setup.factory = factory.builder();
    setup.assembly = std::make_shared<ComposingAssembly>(failed_compositions);
    ScriptedRuntimeOptions options = reconfig_runtime(setup);
    options.prepare = [inner = options.prepare](RuntimeState& state) {
        // Has to run first: the inner hook assigns a whole plain configuration, which would
        // overwrite the keyed one if the two lines were swapped.
        inner(state);
        state.config = keyed_config("old-model");
    };
    return options;
}

// Returns the whole configuration for callers to inspect or edit, and null both when no answer
// came and when the runtime refused the generation.
std::shared_ptr<RuntimeConfig> answered_config(ScriptedRuntime& runtime, std::uint64_t generation) {
    auto answer = runtime.ask<std::shared_ptr<RuntimeConfig>>(
        [&](auto reply) { return command::CurrentConfig{generation, std::move(reply)}; });
    if (!answer || !*answer) return nullptr;
    return **answer;
}

TEST(Reconfigure, CurrentConfigAnswersWithoutAnyKey) {
    KeyRecordingFactory factory;
    ScriptedRuntime runtime(keyed_runtime(factory));
    const auto answered = answered_config(runtime, 0);
    ASSERT_TRUE(answered);
    ASSERT_TRUE(answered->settings.model);
    // The fields that are not secret must survive, since a front end edits this answer and sends
    // it back as the next configuration.
    EXPECT_EQ(answered->settings.model->model, "old-model");
    EXPECT_EQ(answered->settings.model->account, "acct-a");
    EXPECT_FALSE(answered->settings.model->api_key);
    EXPECT_FALSE(answered->settings.web_search.api_key);
    ASSERT_TRUE(answered->settings.config);
    EXPECT_FALSE(answered->settings.config->provider_accounts.at("acct-a").api_key);
    EXPECT_EQ(answered->settings.config->provider_accounts.at("acct-a").base_url, "https://a.example/v1");
    EXPECT_FALSE(answered->settings.config->providers.at("legacy").api_key);
    EXPECT_FALSE(answered->settings.config->web_search.api_key);
    EXPECT_FALSE(answered->delegation || answered->telemetry || answered->tier_config || answered->model_resolver);
}

TEST(Reconfigure, ACopiedConfigurationKeepsTheRunningKeyOnlyForTheSameAccount) {
    struct Case {
        const char* name;
        std::function<void(config::ResolvedModel&)> edit;
        std::string key_seen;
    };
    // The running key is carried over when the copy has no key and both account and address are
    // unchanged. Another account or another address gives "(none)", so the key does not follow to
    // a different destination, and a key set in the copy wins.
    const std::vector<Case> cases = {
        {"same account, key cleared", [](config::ResolvedModel&) {}, std::string(kRunningKey)},
        {"another account", [](config::ResolvedModel& m) { m.account = "acct-b"; }, "(none)"},
        {"same account at another address", [](config::ResolvedModel& m) { m.base_url = "https://b.example/v1"; },
         "(none)"},
        {"a key of its own", [](config::ResolvedModel& m) { m.api_key = config::Secret("sk-own"); }, "sk-own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyRecordingFactory factory;
        ScriptedRuntime runtime(keyed_runtime(factory));
        auto copy = answered_config(runtime, 0);
        ASSERT_TRUE(copy);
        // The copy already arrives without a key, so the first case needs no edit: changing the
        // model alone is enough to test the carry-over.
        copy->settings.model->model = "new-model";
        c.edit(*copy->settings.model);
        const std::shared_ptr<const RuntimeConfig> next = copy;
        auto answer = runtime.ask<std::uint64_t>([&](auto reply) { return command::Reconfigure{0, next, std::move(reply)}; });
        ASSERT_TRUE(answer);
        ASSERT_TRUE(*answer) << answer->error().text();
        // One entry means one build. The provider the runtime starts with is placed in its state
        // by the prepare hook and does not pass through this factory.
        EXPECT_EQ(*factory.keys, std::vector<std::string>{c.key_seen});
        // Asks at generation 1 because the change moved it on; at 0 the runtime would refuse and
        // the helper would return null.
        const auto after = answered_config(runtime, 1);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->settings.model->model, "new-model");
        EXPECT_FALSE(after->settings.model->api_key) << "the answer after the change carries no key either";
    }
}

// Every text a live event can carry.
std::vector<std::string> event_texts(const LiveEvent& event) {
    std::vector<std::string> texts;
    std::visit(
        [&](const auto& e) {
            // Members are looked up by name at compile time, so an event adds whichever of these
            // it has. An event type that keeps its text under another name needs a line of its own
            // here.
            if constexpr (requires { e.text; }) texts.push_back(std::string(e.text));
            if constexpr (requires { e.configured; }) texts.push_back(e.configured + " " + e.live);
            if constexpr (requires { e.provider; }) texts.push_back(e.provider);
            // An absent failure adds an empty string, which does no harm to a search for the key.
            if constexpr (requires { e.failure; }) texts.push_back(e.failure.value_or(""));
            if constexpr (requires { e.record; }) {
                if constexpr (requires { e.record->model; })
                    if (e.record) texts.push_back(e.record->model + " " + e.record->provider);
            }
        },
        event);
    // Notices sit one level deeper, in a second variant behind a pointer, so the visit above does
    // not reach their text.
    if (const auto* transcript = std::get_if<live::Transcript>(&event); transcript && transcript->event) {
        if (const auto* notice = std::get_if<fe::NoticeText>(transcript->event.get())) texts.push_back(notice->text);
    }
    return texts;
}

TEST(Reconfigure, NoEventNoticeOrLogLineOfAReconfigurationCarriesTheKey) {
    // Created before the runtime so that the log lines of its start are captured too, at the most
    // detailed level.
    quorvel::testing::CapturedLog log("quorvel", "reconfigure-key-log-", log::Level::trace);
    KeyRecordingFactory factory;
    ScriptedRuntime runtime(keyed_runtime(factory, /*failed_compositions=*/1));
    std::vector<std::string> outputs;
    auto copy = answered_config(runtime, 0);
    ASSERT_TRUE(copy);
    copy->settings.model->model = "new-model";
    const std::shared_ptr<const RuntimeConfig> next = copy;
    // The first change fails to compose and is rolled back onto the old model; the second succeeds.
    for (const std::uint64_t expected : {0U, 1U}) {
        // Both requests name generation 0 and send the same keyless configuration. That is right
        // for the second as well, because the rolled-back first change did not move the
        // generation.
        auto answer = runtime.ask<std::uint64_t>([&](auto reply) { return command::Reconfigure{0, next, std::move(reply)}; });
        ASSERT_TRUE(answer);
        if (expected == 0) {
            ASSERT_FALSE(*answer);
            outputs.push_back(answer->error().display());
        } else {
            ASSERT_TRUE(*answer) << answer->error().text();
        }
    }
    // Without this check the search below could pass simply because the key was not in use. Three
    // entries also show that the rollback builds its provider again through the factory.
    EXPECT_EQ(*factory.keys, std::vector<std::string>(3, std::string(kRunningKey)))
        << "the key did reach every provider: the change, the rollback and the second change";

    for (const auto& event : runtime.queued_events())
        for (auto& text : event_texts(event)) outputs.push_back(std::move(text));
    const ConfigStrings strings = runtime.handle->config_strings->read();
    outputs.push_back(strings.model + " " + strings.provider);
    for (auto& line : log.lines()) outputs.push_back(std::move(line));
    // An empty list would let the loop below pass without having looked at anything.
    ASSERT_FALSE(outputs.empty());
    for (const auto& text : outputs) EXPECT_EQ(text.find(kRunningKey), std::string::npos) << text;
}

using ReviewSlot = Guarded<std::optional<std::shared_ptr<capabilities::provider::Provider>>>;

std::string review_model(const std::shared_ptr<ReviewSlot>& slot) {
    // The lock is held while the name is read, and the name leaves as a copied string because the
    // lock is released on return. An empty slot and a null provider both read as "(empty)".
    auto held = slot->lock();
    return *held && **held ? std::string((**held)->model()) : "(empty)";
}

TEST(Reconfigure, TheReviewSlotFollowsTheModelTheRuntimeEndsOn) {
    struct Case {
        const char* name;
        int failed_compositions;
        std::string review;
    };
    const std::vector<Case> cases = {
        {"the change succeeds", 0, "new-model"},
        {"the change is rolled back", 1, "old-model"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto slot = std::make_shared<ReviewSlot>("review slot poisoned");
        ReconfigureSetup setup;
        setup.assembly = std::make_shared<ComposingAssembly>(c.failed_compositions);
        ScriptedRuntimeOptions options = reconfig_runtime(setup);
        options.prepare = [inner = options.prepare, slot](RuntimeState& state) {
            inner(state);
            // Test and runtime share this one slot. The test puts no provider into it, so the
            // names read at the end come from the runtime. It needs parts to be present, which is
            // the setup's default.
            state.parts->review_slot = slot;
        };
        ScriptedRuntime runtime(std::move(options));
        (void)reconfigure_to(runtime, "new-model", 0);
        EXPECT_EQ(review_model(slot), c.review);
    }
}

TEST(Reconfigure, ANewTreeIsAnnouncedToEnvelopeFollowersWithItsBinding) {
    auto [envelope_sender, envelopes] = async::make_unbounded_channel<LiveEnvelope>();
    // The hook captures this plain copy of the sender; structured bindings could not be captured
    // by a lambda before C++20.
    const auto sink = envelope_sender;
    ReconfigureSetup setup;
    setup.assembly = std::make_shared<ComposingAssembly>(0);
    ScriptedRuntimeOptions options = reconfig_runtime(setup);
    options.prepare = [inner = options.prepare, sink](RuntimeState& state) {
        // Runs first because it replaces the whole configuration; a working directory set before
        // it would be lost.
        inner(state);
        state.config.settings.working_dir = "/work/reconfigured";
        state.parts->session.session_id = "s-bound";
        state.parts->plan_mode->store(true);
        state.ends.emitter.envelope_sink = sink;
    };
    ScriptedRuntime runtime(std::move(options));
    auto answer = reconfigure_to(runtime, "new-model", 0);
    ASSERT_TRUE(answer) << answer.error().text();

    std::vector<RuntimeBinding> bindings;
    // Takes what is already queued and stops at the first empty read without waiting, so the
    // announcement has to be sent before the answer to the request arrives.
    while (auto envelope = envelopes.try_recv()) {
        const auto* switched = std::get_if<live::SessionSwitched>(&envelope->event);
        if (!switched) continue;
        bindings.push_back(switched->binding);
        ASSERT_TRUE(envelope->header);
        EXPECT_EQ(envelope->header->model, "new-model");
        // Follows from the plan switch the hook stored as true; the header describes the new tree
        // with the session's current mode.
        EXPECT_EQ(envelope->header->mode, 3) << "the plan switch is on";
    }
    // Comparing whole lists demands exactly one announcement. The final 1 matches the generation
    // reached from 0. The parentheses keep the macro from splitting its argument at the commas
    // inside the braces.
    EXPECT_EQ(bindings, std::vector<RuntimeBinding>{(RuntimeBinding{"/work/reconfigured", std::string("s-bound"), 1})});
}

}  // namespace
}  // namespace quorvel::coding::runtime
