// Starting a coding runtime with the real parts assembly over a session store in a scratch folder,
// a faked harness assembly and a faked runtime task: provider choices and factory failures,
// unregistered rows, held sessions, hand-over, the new session on disk and the phase trace.
#include "coding/runtime/start_sequence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "capabilities/session/context_block.hpp"
#include "capabilities/session/load.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/store_fixture.hpp"
#include "coding/parts/session_store_handle.hpp"
#include "coding/runtime/captured_start_log.hpp"
#include "coding/runtime/runtime_control.hpp"
#include "coding/runtime/runtime_task_spine.hpp"
#include "coding/runtime/start_fake_rows.hpp"
#include "plexus/service.hpp"
#include "support/env_of.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace fs = std::filesystem;
namespace session = capabilities::session;
using capabilities::coding::BuiltProvider;
using capabilities::coding::ProviderFailure;
using capabilities::coding::ProviderFailureKind;
using parts::SessionChoice;

// A row that mounts successfully and does nothing, under whatever id it is given. The trees use it
// for an entry that must be found in the registry but has no effect on the outcome.
class StartPlainRow final : public plexus::Plugin {
public:
    // `id()` returns a view into the stored string, so the row has to own its id for as long as it
    // is registered.
    explicit StartPlainRow(std::string id) : id_(std::move(id)) {}
    std::string_view id() const override { return id_; }
    std::string_view description() const override { return "does nothing"; }
    plexus::Async<Result<void>> mount(plexus::Context, const plexus::RowConfig&) override { co_return ok(); }

private:
    std::string id_;
};

// Resolves a tree of the given entries over a registry of a plain row and the handle row.
class StartFakeAssembly final : public on_harness::CodingHarnessAssembly {
public:
    // Each entry holds its own name, the id of the plugin it names, a configuration and a disabled
    // flag. Tests replace the list to leave out the handle row or to name plugins that the
    // registry lacks.
    std::vector<plexus::RowEntry> entries = {{"base", "plain", {}, false}, {"ui", "fake-ui-handle", {}, false}};
    // When set, the first assembly step fails with this text and nothing is mounted. It stays set
    // until a test resets it.
    std::optional<std::string> assemble_failure;
    bool provider_seen = false;

    Result<std::shared_ptr<on_harness::HostBindings>> assemble_coding_harness(const parts::RuntimeParts&,
                                                                              const RuntimeConfig&,
                                                                              const StartOptions&) override {
        if (assemble_failure) return Error(*assemble_failure);
        return std::shared_ptr<on_harness::HostBindings>();  // nothing to bind here
    }
    Result<plexus::App> mount_host_rows(std::shared_ptr<on_harness::HostBindings>, const on_harness::HostInterface&,
                                        std::shared_ptr<capabilities::provider::Provider> provider) override {
        // Overwritten on each call, so after a start without a provider it reads false even if an
        // earlier start in the same test had one.
        provider_seen = provider != nullptr;
        // The registry is moved into the root context, so every start needs a newly filled one.
        plexus::PluginRegistry registry;
        plexus::plugin::register_plugin(registry, std::make_shared<StartPlainRow>("plain"));
        plexus::plugin::register_plugin(registry, std::make_shared<start_testing::StartUiHandleRow>());
        return plexus::context::new_root_context(std::move(registry), entries);
    }
};

// Stands in for the wakeup tool. The tests look only at its name, which must come last in the tool
// list that the runtime task receives.
class StartWakeupTool final : public kernel::AgentTool {
public:
    std::string name() const override { return "schedule_wakeup"; }
    std::string description() const override { return "wake up later"; }
    nlohmann::ordered_json input_schema() const override { return nlohmann::ordered_json::object(); }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        co_return kernel::ToolResult{};
    }
};

// Records what the start asks of the runtime's state machine.
class StartFakeSpine final : public RuntimeSpine {
public:
    // When set, the event log step of the start fails with this error. It serves both the
    // held-session case and ordinary failures.
    std::optional<Error> event_session_failure;
    int main_tasks = 0;
    bool relisted = false;
    // Stays empty until the runtime task has run, which tells "never spawned" apart from "spawned
    // without tools".
    std::optional<std::vector<std::string>> tools_at_spawn;
    bool control_filled = false;

    void rebuild_shared_services(RuntimeConfig&, SharedServices&) override {}
    void set_mode_switches(parts::RuntimeParts&, const RuntimeConfig&) override {}
    // The hand-over test finds this value again as the live view's `mode`, which shows that the
    // view takes its mode from the spine.
    std::uint8_t mode_switch_state(const parts::RuntimeParts&) override { return 5; }
    kernel::ToolHandle schedule_wakeup_tool(async::Sender<WakeupRequest>, std::shared_ptr<std::atomic<bool>>) override {
        return std::make_shared<StartWakeupTool>();
    }
    std::shared_ptr<capabilities::provider::Provider> delegated_providers(
        parts::RuntimeParts&, RuntimeConfig&, std::shared_ptr<capabilities::provider::Provider> provider) override {
        // The provider passes through unchanged, so the label seen at hand-over is that of the
        // provider the factory built.
        return provider;
    }
    Result<void> event_session(parts::RuntimeParts&, const RuntimeConfig&) override {
        if (event_session_failure) return *event_session_failure;
        return ok();
    }
    void relist_resumed_session(const parts::RuntimeParts&) override { relisted = true; }
    // The record is taken by value and lives in the coroutine's frame. Whatever it owns, the hold
    // on the session included, is therefore let go only when the task ends.
    async::Task<void> main_task(RuntimeRecord record) override {
        ++main_tasks;
        tools_at_spawn = record.parts.tools.tool_names;
        control_filled = record.parts.runtime_control != nullptr;
        // Serves until the process's runtime shuts down; the parts' control keeps the channel open.
        for (;;) {
            // Commands are taken and dropped without an answer. An empty result means that the
            // channel has closed.
            auto command = co_await record.ends.commands.recv();
            if (!command) break;
        }
    }
};

class StartSequenceTest : public ::testing::Test {
protected:
    // Every test in this process uses the same scratch path, so leftovers are cleared first.
    // Creating the project folder creates the scratch folder above it too.
    StartSequenceTest() {
        fs::remove_all(scratch_);
        fs::create_directories(work_);
        config_.settings.notices = {"configured notice"};
        config_.settings.working_dir = work_;
        config_.settings.product_dirs.user_data_dir = scratch_ / "data";
        config_.settings.model = model();
    }
    ~StartSequenceTest() override {
        // The runtime goes first: its tasks may still hold sessions in the scratch folder, and
        // this body runs before any member is destroyed.
        runtime_.reset();
        fs::remove_all(scratch_);
    }

    static config::ResolvedModel model() {
        config::ResolvedModel m;
        m.protocol = "openai";
        m.model = "m-test";
        m.base_url = "http://127.0.0.1:9/v1";
        m.api_key = config::Secret("sk-test");
        return m;
    }

    // The lambda copies its arguments, so `calls` is copied as a pointer and the counter has to
    // outlive the builder. With a null `calls` nothing is counted.
    static ProviderBuilder failing(ProviderFailureKind kind, std::string message, int* calls = nullptr) {
        return [=](const RuntimeConfig&) -> ProviderOutcome {
            if (calls) ++*calls;
            return ProviderFailure{kind, message};
        };
    }
    // Builds an actual provider from the fixture's configuration, for tests whose start has to get
    // as far as mounting the tree over one.
    ProviderBuilder real_factory() {
        auto factory = std::make_shared<const capabilities::coding::ProviderFactory>(
            "quorvel-test/1", capabilities::coding::SignerFactory{}, config_.settings.product_dirs);
        return provider_builder(factory);
    }

    // The clock and the environment are passed as pointers to fixture members, so the options must
    // not outlive the fixture. The default session choice asks for a new session.
    StartOptions options(ProviderChoice choice, ProviderBuilder factory, SessionChoice session = {}) {
        StartOptions o;
        o.provider = choice;
        o.provider_factory = std::move(factory);
        o.request.session_choice = std::move(session);
        o.clock = &clock_;
        o.parts_env = &env_;
        return o;
    }

    // Returns once the start has succeeded or failed. After a success the spawned runtime task
    // goes on serving on `runtime_`, so a test has to replace or reset `runtime_` to end it.
    Result<StartedRuntime, RuntimeStartError> start(StartOptions o) {
        return runtime_->block_on(start_coding_runtime(config_, std::move(o), spine_, assembly_holder_));
    }

    // Derived from the same project folder and product directories that the start is configured
    // with, so the tests look where the sessions are written.
    fs::path store_dir() const { return parts::session_store_for(work_, config_.settings.product_dirs)->dir; }

    // Has to come before `work_`, which is built from it. The process id keeps concurrent test
    // processes apart.
    fs::path scratch_ = fs::temp_directory_path() / ("start-sequence-" + std::to_string(::getpid()));
    fs::path work_ = scratch_ / "project";
    RuntimeConfig config_;
    ManualClock clock_;
    EnvSnapshot env_ = test_support::env_of({});
    StartFakeSpine spine_;
    std::shared_ptr<StartFakeAssembly> assembly_holder_ = std::make_shared<StartFakeAssembly>();
    // Lets tests change the assembly in place while the start receives the shared pointer. The
    // holder must be declared first, since this reference is bound to its object.
    StartFakeAssembly& assembly_ = *assembly_holder_;
    // Declared after the configuration, clock, spine and assembly, so that even by member order it
    // is destroyed before the objects its tasks may use.
    std::unique_ptr<async::Runtime> runtime_ =
        std::make_unique<async::Runtime>(async::RuntimeOptions{.worker_threads = 2});
};

// A missing provider is tolerated only when the request is optional and the failure is about login
// or the gateway. The same login failure gives provider state 2 when optional and fails the start
// when required; a configuration failure fails the start even when optional.
TEST_F(StartSequenceTest, ProviderChoicesAndFactoryFailuresDecideOutcomePhaseAndProviderState) {
    using Reason = ProviderUnavailableReason;
    struct Case {
        const char* name;
        ProviderChoice choice;
        std::optional<ProviderFailureKind> failure;  // none: the real factory builds one
        const char* error;                            // empty: the start succeeds
        // In rows with an error this and the provider state are fillers: the loop moves on before
        // it compares them.
        RuntimePhase phase;
        std::uint8_t provider_state;
    };
    const Case cases[] = {
        {"built, required", ProviderRequest{true}, std::nullopt, "", RuntimePhase::Idle, 0},
        {"built, optional", ProviderRequest{false}, std::nullopt, "", RuntimePhase::Idle, 0},
        {"not configured", Reason::NotConfigured, std::nullopt, "", RuntimePhase::ProviderUnavailable, 1},
        {"front end knows login is needed", Reason::AuthenticationRequired, std::nullopt, "",
         RuntimePhase::ProviderUnavailable, 2},
        {"optional, login failure", ProviderRequest{false}, ProviderFailureKind::login, "",
         RuntimePhase::ProviderUnavailable, 2},
        {"optional, gateway unavailable", ProviderRequest{false}, ProviderFailureKind::gateway_unavailable, "",
         RuntimePhase::ProviderUnavailable, 3},
        {"optional, configuration failure", ProviderRequest{false}, ProviderFailureKind::configuration,
         "coding runtime provider failed: broken", RuntimePhase::Idle, 0},
        {"required, login failure", ProviderRequest{true}, ProviderFailureKind::login,
         "coding runtime provider failed: broken", RuntimePhase::Idle, 0},
        {"required, gateway unavailable", ProviderRequest{true}, ProviderFailureKind::gateway_unavailable,
         "coding runtime provider failed: gateway authentication is unavailable in this build: broken",
         RuntimePhase::Idle, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        // A new spine per case, so that a task count of 1 or 0 belongs to this start alone.
        spine_ = StartFakeSpine();
        auto factory = c.failure ? failing(*c.failure, "broken", &calls) : real_factory();
        auto started = start(options(c.choice, factory));
        // With a reason in place of a request the factory must go unused. The real one is passed
        // in those cases, so a provider built by mistake would show in `provider_seen`.
        const bool reason_given = std::holds_alternative<Reason>(c.choice);
        if (c.failure) {
            EXPECT_EQ(calls, 1);
        }
        // Tests the first character of the text: an empty string stands for an expected success.
        if (*c.error) {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().message(), c.error);
            EXPECT_EQ(spine_.main_tasks, 0) << "nothing runs after a failed start";
            continue;
        }
        ASSERT_TRUE(started) << started.error().message();
        EXPECT_EQ(spine_.main_tasks, 1);
        EXPECT_EQ(started->handle.status(), (RuntimeStatus{0, c.phase}));
        EXPECT_EQ(started->handle.provider_state(), c.provider_state);
        EXPECT_EQ(assembly_.provider_seen, !reason_given && !c.failure) << "the tree is built over the provider";
        const auto view = std::get<LiveView>(started->handle.handover_snapshot());
        // A label exists only in provider state 0, because it is taken from a provider that was
        // built.
        EXPECT_EQ(view.model_label.has_value(), c.provider_state == 0);
    }
}

TEST_F(StartSequenceTest, FirstUnregisteredEntryFailsTheStartWithAndWithoutProvider) {
    // Two enabled entries and one disabled entry name unknown plugins. The disabled one comes
    // first in the list and must be passed over, so the error names `first-miss`, not `skipped` or
    // `second-miss`.
    assembly_.entries = {{"base", "plain", {}, false},
                         {"skipped", "absent-but-disabled", {}, true},
                         {"first-miss", "no-such-row", {}, false},
                         {"second-miss", "nor-this-one", {}, false},
                         {"ui", "fake-ui-handle", {}, false}};
    for (bool with_provider : {false, true}) {
        SCOPED_TRACE(with_provider);
        // Without a provider the tree is still resolved, so the same error is expected. An empty
        // builder is enough there because it is not called.
        auto started = with_provider ? start(options(ProviderRequest{true}, real_factory()))
                                     : start(options(ProviderUnavailableReason::NotConfigured, {}));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message(),
                  "coding runtime assemble failed: entry `first-miss` names plugin `no-such-row`, which is not in "
                  "the registry");
    }
    EXPECT_EQ(spine_.main_tasks, 0);
    // The failed starts let go of their sessions: no lease is left in the store.
    for (const auto& entry : fs::directory_iterator(store_dir())) {
        if (entry.path().extension() != ".lease") continue;
        // The file name without its extension is the session id. A lease file may remain on disk;
        // what counts is that its lock can be taken again.
        auto lease = session::acquire_lease(store_dir(), entry.path().stem().string());
        EXPECT_TRUE(lease) << entry.path();
    }
}

TEST_F(StartSequenceTest, AssemblyFailuresAndAMissingDriverHandleAreAssembleFailures) {
    assembly_.assemble_failure = "permission settings unreadable";
    auto assembled = start(options(ProviderUnavailableReason::NotConfigured, {}));
    ASSERT_FALSE(assembled);
    EXPECT_EQ(assembled.error().message(), "coding runtime assemble failed: permission settings unreadable");

    // Left set, it would fail the next starts at the earlier step, before the missing handle could
    // matter.
    assembly_.assemble_failure.reset();
    assembly_.entries = {{"base", "plain", {}, false}};
    // Without a provider nothing is mounted, so nothing needs the handle.
    EXPECT_TRUE(start(options(ProviderUnavailableReason::NotConfigured, {})));
    // With a provider the tree is mounted. The plain row mounts well but provides no handle, so
    // the start fails only after mounting.
    auto mounted = start(options(ProviderRequest{true}, real_factory()));
    ASSERT_FALSE(mounted);
    EXPECT_EQ(mounted.error().message(), "coding runtime assemble failed: the `ui-handle` row must provide a handle");
}

TEST_F(StartSequenceTest, SessionHeldByAnotherProcessIsInUse) {
    // A stored session to resume, written by an earlier runtime that has ended.
    std::string id;
    {
        auto first = start(options(ProviderUnavailableReason::NotConfigured, {}));
        ASSERT_TRUE(first) << first.error().message();
        // The id is copied out because the started runtime's handles go out of scope with this
        // block.
        id = first->handle.live_view->lock()->session_id;
    }
    // Shutting the runtime down ends its task, which lets go of the session.
    runtime_ = std::make_unique<async::Runtime>(async::RuntimeOptions{.worker_threads = 2});
    // Takes the lease and lets it go within the statement. This shows that the session is free
    // before the peer locks it, so the refusal below can only come from the peer.
    ASSERT_TRUE(session::acquire_lease(store_dir(), id));

    session::testing::FlockPeer peer(store_dir() / (id + ".lease"));
    ASSERT_TRUE(peer.held());
    auto held = start(options(ProviderUnavailableReason::NotConfigured, {}, SessionChoice{SessionChoice::Resume{id}}));
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind(), RuntimeStartError::Kind::SessionInUse);
    EXPECT_EQ(held.error().message(), "session " + id + " is already in use by another runtime");

    // The same choice that was just refused now succeeds, so a refused start leaves the stored
    // session resumable.
    peer.release();
    auto resumed =
        start(options(ProviderUnavailableReason::NotConfigured, {}, SessionChoice{SessionChoice::Resume{id}}));
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_TRUE(spine_.relisted);
    EXPECT_EQ(resumed->handle.live_view->lock()->session_id, id);
}

TEST_F(StartSequenceTest, PreparationAndEventLogFailures) {
    int calls = 0;
    // This factory would fail a required provider with a different message. The hooks error and a
    // count of 0 together show that preparation ends the start before the factory is reached.
    auto o = options(ProviderRequest{true}, failing(ProviderFailureKind::login, "x", &calls));
    o.plugin_hooks = []() -> Result<std::vector<std::shared_ptr<parts::HookDefinition>>> {
        return Error("hooks.json: line 3: invalid JSON");
    };
    auto hooks = start(std::move(o));
    ASSERT_FALSE(hooks);
    EXPECT_EQ(hooks.error().message(), "coding runtime prepare failed: hooks.json: line 3: invalid JSON");
    EXPECT_EQ(calls, 0) << "no provider is built after a failed preparation";

    // The event log refusing the session because another runtime holds it.
    spine_.event_session_failure = session::into_io_error(session::store_err::SessionInUse{"s-9", "s-9.lease"});
    // A held session may be discovered at the event log as well as at the lease. Both are reported
    // as in use, here with the id from the error rather than that of the new session.
    auto in_use = start(options(ProviderUnavailableReason::NotConfigured, {}));
    ASSERT_FALSE(in_use);
    EXPECT_EQ(in_use.error().message(), "session s-9 is already in use by another runtime");
    // Any other event log error counts as a failed preparation and keeps its text.
    spine_.event_session_failure = Error(ErrorKind::permission_denied, "s.events: permission denied");
    auto denied = start(options(ProviderUnavailableReason::NotConfigured, {}));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "coding runtime prepare failed: s.events: permission denied");
    EXPECT_EQ(spine_.main_tasks, 0);
}

TEST_F(StartSequenceTest, AStartFailingAfterTheSessionWasWrittenTakesBackOnlyTheNewSession) {
    // A stored session, written by an earlier runtime that has ended.
    std::string stored;
    {
        auto first = start(options(ProviderUnavailableReason::NotConfigured, {}));
        ASSERT_TRUE(first) << first.error().message();
        stored = first->handle.live_view->lock()->session_id;
    }
    // Ends the first runtime so that its session is free. Otherwise the resuming starts below
    // would be refused as in use and never reach the step meant to fail.
    runtime_ = std::make_unique<async::Runtime>(async::RuntimeOptions{.worker_threads = 2});
    // Clears the task counted for the first start, so the final count of 0 covers the failing
    // starts alone.
    spine_ = StartFakeSpine();
    // Lists the names of event logs and indexes only, so lease files do not count as sessions.
    // Directory iteration has no fixed order, hence the sort before comparing.
    auto sessions = [&] {
        std::vector<std::string> ids;
        for (const auto& entry : fs::directory_iterator(store_dir())) {
            if (entry.path().extension() == ".events" || entry.path().extension() == ".index")
                ids.push_back(entry.path().filename().string());
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    const std::vector<std::string> before = sessions();
    ASSERT_EQ(before, (std::vector<std::string>{stored + ".events", stored + ".index"}));

    enum class Step { provider, assembly, event_log };
    // Two choices and three failing steps make six starts. A new session has to vanish after each
    // failure, while a resumed one has to keep its files.
    for (const SessionChoice& choice : {SessionChoice{}, SessionChoice{SessionChoice::Resume{stored}}}) {
        for (Step step : {Step::provider, Step::assembly, Step::event_log}) {
            SCOPED_TRACE(::testing::Message() << "choice " << choice.value.index() << ", step "
                                              << static_cast<int>(step));
            // Failures set by the previous round are cleared first; otherwise one of them could
            // end this start at a step other than the one under test.
            assembly_.assemble_failure.reset();
            spine_.event_session_failure.reset();
            auto o = options(ProviderUnavailableReason::NotConfigured, {}, choice);
            if (step == Step::provider)
                o = options(ProviderRequest{true}, failing(ProviderFailureKind::login, "x"), choice);
            if (step == Step::assembly) assembly_.assemble_failure = "unreadable";
            if (step == Step::event_log) spine_.event_session_failure = Error("log refused");
            ASSERT_FALSE(start(std::move(o)));
            // Nothing new is listed, and the stored session is untouched and free again.
            EXPECT_EQ(sessions(), before);
            // The lease is dropped again at the end of the statement, so the next round can resume
            // the session.
            EXPECT_TRUE(session::acquire_lease(store_dir(), stored));
        }
    }
    EXPECT_EQ(spine_.main_tasks, 0);
    // Having the same file names does not prove that the content survived, so the stored session
    // is loaded as well.
    EXPECT_TRUE(session::load_snapshot(store_dir(), stored));
}

TEST_F(StartSequenceTest, StartYieldsAHandleBoundToANewSessionOnDisk) {
    auto started = start(options(ProviderRequest{true}, real_factory()));
    ASSERT_TRUE(started) << started.error().message();
    RuntimeHandle& handle = started->handle;
    EXPECT_FALSE(handle.is_closed());
    EXPECT_EQ(started->notices, std::vector<std::string>{"configured notice"});
    // Set only by the runtime task, so this also shows that the task was spawned. It must hold
    // before the list is dereferenced.
    ASSERT_TRUE(spine_.tools_at_spawn);
    EXPECT_EQ(spine_.tools_at_spawn->back(), "schedule_wakeup") << "added after the assembled tools";
    EXPECT_GT(spine_.tools_at_spawn->size(), 1U);
    EXPECT_TRUE(spine_.control_filled);

    auto taken = handle.handover_snapshot();
    ASSERT_TRUE(std::holds_alternative<LiveView>(taken));
    // A copy, because the session id is needed again after the runtime has ended.
    const LiveView view = std::get<LiveView>(taken);
    ASSERT_FALSE(view.session_id.empty());
    EXPECT_TRUE(fs::exists(store_dir() / (view.session_id + ".events")));
    EXPECT_TRUE(fs::exists(store_dir() / (view.session_id + ".index")));
    EXPECT_TRUE(view.state);
    EXPECT_TRUE(view.recording);
    ASSERT_TRUE(view.snapshot);
    EXPECT_TRUE(view.snapshot->messages.empty());
    EXPECT_EQ(view.working_dir, work_);
    EXPECT_EQ(view.model_label, "m-test");
    // The value that the fake spine's `mode_switch_state` returns.
    EXPECT_EQ(view.mode, 5);
    // The runtime holds its session for as long as it lives.
    EXPECT_FALSE(session::acquire_lease(store_dir(), view.session_id));

    // The runtime's own word decides later hand-overs.
    handle.status_word->publish(0, RuntimePhase::Switching);
    EXPECT_EQ(std::get<RuntimeError>(handle.handover_snapshot()).kind(), RuntimeError::Kind::Busy);
    handle.status_word->publish(0, RuntimePhase::Stopped);  // a final stop's code
    EXPECT_EQ(std::get<RuntimeError>(handle.handover_snapshot()).kind(), RuntimeError::Kind::Unavailable);

    // A runtime that ended is closed for every handle, and gives nothing to hand over.
    handle.status_word->publish(0, RuntimePhase::Idle);
    runtime_.reset();
    EXPECT_TRUE(handle.is_closed());
    EXPECT_EQ(std::get<RuntimeError>(handle.handover_snapshot()).kind(), RuntimeError::Kind::Unavailable);
    EXPECT_TRUE(session::acquire_lease(store_dir(), view.session_id)) << "the ended runtime let go of its session";
}

// With the coding runtime's own spine the start runs the runtime task over the assembled agent:
// it answers commands, and closing its kernel-command channel stops the agent and ends it.
TEST_F(StartSequenceTest, ARealStartRunsTheRuntimeTaskUntilItsKernelCommandsClose) {
    // A local passed by reference to a task that outlives the start call. The test waits for that
    // task before returning, so the spine lasts long enough.
    CodingRuntimeSpine spine;
    // Calls the start directly because the fixture's `start` passes the fake spine.
    auto started = runtime_->block_on(
        start_coding_runtime(config_, options(ProviderRequest{true}, real_factory()), spine, assembly_holder_));
    ASSERT_TRUE(started) << started.error().message();
    const std::string id = started->handle.live_view->lock()->session_id;

    auto [reply, answer] = async::make_oneshot<RuntimeAnswer<std::shared_ptr<RuntimeConfig>>>();
    ASSERT_EQ(started->handle.commands.try_send(RuntimeCommand{command::CurrentConfig{0, std::move(reply)}}),
              async::TrySend::sent);
    // The wait is bounded, so a runtime task that never answers fails the test instead of hanging
    // it.
    auto config = runtime_->block_on(answer.recv_for(std::chrono::seconds(30)));
    // Two layers are checked: an answer arrived in time, and it is a success. The configuration
    // pointer lies beneath both.
    ASSERT_TRUE(config && *config);
    EXPECT_EQ((**config)->settings.working_dir, work_);

    started->front_end.kernel_commands.close();
    // Waits for the task's own end. The closed handle and the free lease are checked only
    // afterwards, since both depend on the task having finished.
    auto joined = runtime_->block_on(started->task.recv_for(std::chrono::seconds(30)));
    ASSERT_TRUE(joined);
    EXPECT_TRUE(*joined);
    EXPECT_TRUE(started->handle.is_closed());
    EXPECT_EQ(started->handle.lifecycle.get().state, 1);
    EXPECT_TRUE(session::acquire_lease(store_dir(), id)) << "the ended runtime let go of its session";
}

TEST_F(StartSequenceTest, DeferredNewSessionWritesNoFileAndHasNoPictureToHandOver) {
    auto o = options(ProviderUnavailableReason::NotConfigured, {});
    o.defer_session_files = true;
    auto started = start(std::move(o));
    ASSERT_TRUE(started) << started.error().message();
    // The session already has its id in the live view although nothing has been written under that
    // id.
    const std::string id = started->handle.live_view->lock()->session_id;
    EXPECT_FALSE(fs::exists(store_dir() / (id + ".events")));
    EXPECT_EQ(std::get<RuntimeError>(started->handle.handover_snapshot()).kind(), RuntimeError::Kind::Unavailable);
}

TEST_F(StartSequenceTest, PhasesAreTracedInStartOrder) {
    // Created before the start so that it captures the trace from the first phase on.
    start_testing::CapturedStartLog log;
    auto o = options(ProviderRequest{true}, real_factory());
    // An empty list of hooks is a success, so the hooks phase ends with an `ok` outcome and the
    // start goes on.
    o.plugin_hooks = []() -> Result<std::vector<std::shared_ptr<parts::HookDefinition>>> {
        return std::vector<std::shared_ptr<parts::HookDefinition>>{};
    };
    ASSERT_TRUE(start(std::move(o)));
    std::vector<std::string> seen;
    for (const std::string& line : log.lines()) {
        const auto at = line.find("phase=\"");
        // `phase="` is seven characters long, so the name begins at `at + 7`. For `phase="tools"`
        // at position 0, the closing quote is found at 12 and the name is the five characters from
        // 7.
        const auto end = line.find('"', at + 7);
        const bool finished = line.find("finished") != std::string::npos;
        seen.push_back((finished ? "end " : "begin ") + line.substr(at + 7, end - at - 7) +
                       (line.find("outcome=\"ok\"") != std::string::npos ? " ok" : ""));
    }
    // Phases nest: `compose` begins and ends inside `mount`, and the four preparation steps lie
    // inside `prepare`. `plugin_hooks` and `app_start` appear only as end entries, and they alone
    // carry an outcome of `ok`.
    EXPECT_EQ(seen, (std::vector<std::string>{"begin prepare", "end plugin_hooks ok", "begin tools", "end tools",
                                              "begin instructions", "end instructions", "begin skills", "end skills",
                                              "begin session_binding", "end session_binding", "end prepare",
                                              "begin provider_build", "end provider_build", "begin mount",
                                              "begin compose", "end compose", "end app_start ok", "end mount",
                                              "begin session_publish", "end session_publish"}));
}

TEST(SpawnCodingRuntime, OutsideAnAsynchronousRuntimeStopsTheProcess) {
    // In this style the child process runs the test binary again from the start instead of
    // continuing from a bare fork, which matters in a program that uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The whole set-up sits in the lambda so that it happens in the child process. No asynchronous
    // runtime is created here, which is the condition under test.
    auto spawn_here = [] {
        RuntimeChannels channels = new_runtime_channels();
        auto [wakeups_out, wakeups] = async::make_unbounded_channel<WakeupRequest>();
        RuntimeRecord record{{}, {}, std::move(channels.runtime), channels.handle.live_view, std::move(wakeups),
                             std::make_shared<std::atomic<bool>>(false), nullptr, nullptr};
        StartFakeSpine spine;
        (void)spawn_coding_runtime(std::move(record), RuntimePhase::ProviderUnavailable, std::nullopt, spine);
    };
    // Passes only if the process dies and its error output matches this text, so a crash for some
    // other reason does not count.
    EXPECT_DEATH(spawn_here(), "outside an asynchronous runtime");
}

}  // namespace
}  // namespace quorvel::coding::runtime
