// Rebuilding a live runtime through its handle: real parts over a session store in a scratch
// folder, a scripted engine as the running agent and a small composed tree as the candidate's.
#include "coding/runtime/rebuild.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "capabilities/session/event_log.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/paths.hpp"
#include "coding/on_harness/assembly_fixture.hpp"
#include "coding/parts/build_runtime_parts.hpp"
#include "coding/parts/new_session_records.hpp"
#include "coding/permission_settings/project_permission_settings.hpp"
#include "coding/runtime/rebuild_plan.hpp"
#include "coding/runtime/rebuild_request.hpp"
#include "coding/runtime/runtime_control.hpp"
#include "coding/runtime/start_fake_rows.hpp"
#include "coding/runtime/start_options.hpp"
#include "plexus/context.hpp"
#include "support/env_of.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace fs = std::filesystem;
namespace fe = harness::frontend;
namespace session = capabilities::session;
using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;

// The id must match the row name given to new_root_context in mount_host_rows, which is how the
// composed tree finds this plugin.
class RebuildPlainRow final : public plexus::Plugin {
public:
    std::string_view id() const override { return "plain"; }
    std::string_view description() const override { return "does nothing"; }
    plexus::Async<Result<void>> mount(plexus::Context, const plexus::RowConfig&) override { co_return ok(); }
};

// Composes a tree of a plain row and the handle row, or fails while `failure` is set.
class RebuildAssembly final : public on_harness::CodingHarnessAssembly {
public:
    Result<std::shared_ptr<on_harness::HostBindings>> assemble_coding_harness(const parts::RuntimeParts& parts,
                                                                              const RuntimeConfig&,
                                                                              const StartOptions&) override {
        // Recorded before the failure check, so a candidate that fails leaves an entry too. After
        // a failed and then a successful switch, back() belongs to the successful one.
        live_dirs.push_back(parts.live_working_dir);
        if (failure) return Error(*failure);
        // Null bindings are enough here, because mount_host_rows below ignores that argument.
        return std::shared_ptr<on_harness::HostBindings>();
    }
    Result<plexus::App> mount_host_rows(std::shared_ptr<on_harness::HostBindings>, const on_harness::HostInterface&,
                                        std::shared_ptr<capabilities::provider::Provider>) override {
        plexus::PluginRegistry registry;
        plexus::plugin::register_plugin(registry, std::make_shared<RebuildPlainRow>());
        plexus::plugin::register_plugin(registry, std::make_shared<start_testing::StartUiHandleRow>());
        // Both row names have to be registered above. The second row supplies the UI handle that
        // stands in for a real front end.
        return plexus::context::new_root_context(std::move(registry), {{"base", "plain", {}, false},
                                                                       {"ui", "fake-ui-handle", {}, false}});
    }
    // Stays in force for every later candidate until a test resets it, so one runtime can see a
    // failed rebuild followed by a good one.
    std::optional<std::string> failure;
    std::vector<std::shared_ptr<permission_settings::LiveWorkingDir>> live_dirs;  // each candidate's
};

// Lets a test hold the preflight inside the plugin-hook loader until it is released.
struct HeldHookLoader {
    // The loader sets `entered` and the test sets `released`. They run on different threads, hence
    // the atomics.
    std::atomic<bool> entered = false;
    std::atomic<bool> released = false;
};

// Turns a plain error into the answer type, so send_rebuild can report a missing reply in the same
// form as a refusal.
RuntimeAnswer<RuntimeBinding> binding_error(RuntimeError error) { return error; }

class Rebuild : public ::testing::Test {
protected:
    Rebuild() {
        // The scratch name depends on the process id alone, so tests in one process share it and
        // each must start from an empty folder.
        fs::remove_all(scratch_);
        fs::create_directories(work_ / "sub");
        fs::create_directories(other_);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a test uses it as a path that is not a folder.
        std::ofstream(work_ / "notes.txt") << "not a folder";
        config_.settings.working_dir = work_;
        config_.settings.product_dirs.user_data_dir = scratch_ / "data";
        config::ResolvedModel model;
        model.model = "old-model";
        model.provider = "scripted";
        config_.settings.model = model;
        services_ = parts::standin_services();
        // Skills come from the scratch folder only, never from the home of whoever runs the tests.
        services_.skill_dirs = [this](const RuntimeConfig&, const parts::PartsRequest&) {
            // Neither folder is created. The reload test expects a warning just for
            // "missing-skills", the one that is also listed as an extra root.
            parts::SkillDirs dirs;
            dirs.roots = {scratch_ / "skills", scratch_ / "missing-skills"};
            dirs.extra_roots = {scratch_ / "missing-skills"};
            return dirs;
        };
        // Puts a folder where the candidate's event log would go, so that writing it fails.
        services_.hooks_engine = [this](const RuntimeConfig&, const std::vector<std::shared_ptr<parts::HookDefinition>>&,
                                        const parts::SessionBinding& binding) {
            // pending_session limits this to a session whose files are still to be written. Tests
            // set the flag after start(), so the running session's log is not touched.
            if (block_new_log_ && binding.session_id && binding.pending_session) {
                fs::create_directories(binding.session_store->dir / (*binding.session_id + ".events"));
            }
            return std::shared_ptr<parts::HooksEngine>();
        };
    }
    ~Rebuild() override {
        // The held loader polls until it is released. Releasing it first lets the runtime shut
        // down even when a test left early on a failed assertion.
        if (hook_) hook_->released = true;
        // The runtime goes before the folder, since it holds leases and files there and its
        // callbacks use this fixture.
        runtime_.reset();
        fs::remove_all(scratch_);
    }

    // The flags are read at different times. defer_ and hook_ are read here, so they must be set
    // before start(); factory_throws_ is read at each factory call, so it can be changed on a
    // running runtime.
    std::shared_ptr<StartOptions> start_options() {
        auto options = std::make_shared<StartOptions>();
        options->provider_factory = [this](const RuntimeConfig& config) -> ProviderOutcome {
            if (factory_throws_) throw std::runtime_error("factory exploded");
            capabilities::coding::BuiltProvider built;
            // The provider carries the name of the configured model. The factory needs
            // settings.model to be set, which the constructor sees to.
            built.provider = on_harness::test::named_provider(config.settings.model->model);
            return built;
        };
        // Environment and services are passed as pointers to fixture members, so the fixture must
        // outlive the runtime that uses these options.
        options->parts_env = &env_;
        options->parts_services = &services_;
        options->defer_session_files = defer_;
        if (hook_) {
            // The lambda keeps its own reference to the hook, so the loader still has a valid
            // object after a test puts a new one in hook_ for its next round.
            options->plugin_hooks = [hook = hook_]() -> Result<std::vector<std::shared_ptr<parts::HookDefinition>>> {
                hook->entered = true;
                while (!hook->released) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                return std::vector<std::shared_ptr<parts::HookDefinition>>{};
            };
        }
        return options;
    }

    // The running runtime: parts bound to a new session in `work_`, the scripted engine as its agent.
    void start(bool turn_running = false) {
        auto options = start_options();
        parts::PartsRequest request = options->request;
        // A shared holder carries the parts from the builder to the prepare callback, which moves
        // them into the runtime's state. They are built once per start and have one owner at a
        // time.
        auto built = std::make_shared<std::optional<parts::RuntimeParts>>();
        {
            async::Runtime builder;
            // Deferring is off here whatever defer_ says: the first session has its files from the
            // start, and defer_ affects the candidates built later from the options.
            auto parts = builder.block_on(
                parts::build_runtime_parts(std::nullopt, request, {}, config_, /*defer_session_files=*/false, env_,
                                           services_));
            ASSERT_TRUE(parts) << parts.error().to_string();
            built->emplace(std::move(*parts));
        }
        // The id is copied now because the parts are moved away in prepare.
        first_session_ = *(*built)->session.session_id;
        ScriptedRuntimeOptions scripted;
        if (turn_running) scripted.start_phase = RuntimePhase::Running;
        scripted.prepare = [=, this](RuntimeState& state) {
            state.parts = std::move(*built);
            // Runs once the parts are in place and before the runtime handles commands, so a test
            // can keep a pointer out of them or plant a failure.
            if (adjust_parts_) adjust_parts_(*state.parts);
            state.config = config_;
            state.provider = on_harness::test::named_provider("old-model");
            state.harness_kit.options = options;
            state.harness_kit.assembly = assembly_;
            // The turn fields have to agree with one another: turn 1 is active, it is the last one
            // counted, it is in flight, and the phase says Running.
            if (turn_running) {
                state.active_turn = 1;
                state.turn_counter = 1;
                state.turn_in_flight = true;
                state.phase = RuntimePhase::Running;
            }
        };
        runtime_.emplace(std::move(scripted));
    }

    // Without a generation the current one is sent, so the request is not refused as stale.
    // Passing a number tests that refusal: 3 against a runtime at 0 gives Busy.
    RuntimeAnswer<RuntimeBinding> send_rebuild(RebuildRequest request, std::optional<std::uint64_t> generation = {}) {
        auto shared = std::make_shared<const RebuildRequest>(std::move(request));
        const std::uint64_t at = generation.value_or(runtime_->generation());
        auto answer = runtime_->ask<RuntimeBinding>(
            [&](auto reply) { return command::Rebuild{at, shared, std::move(reply)}; });
        // The outer answer is empty when no reply came at all, and the inner one holds the refusal
        // or the binding. Both failures reach the test as an error; the text tells them apart.
        if (!answer) return binding_error(RuntimeError::reconfigure_failed("no answer came"));
        return std::move(*answer);
    }

    std::shared_ptr<RuntimeConfig> current_config() {
        auto answer = runtime_->ask<std::shared_ptr<RuntimeConfig>>(
            [&](auto reply) { return command::CurrentConfig{runtime_->generation(), std::move(reply)}; });
        // No reply and a refused request both become null, so callers assert the pointer before
        // using it.
        if (!answer || !*answer) return nullptr;
        return **answer;
    }

    // Asks for the store with the product directories of the test configuration. work_ and other_
    // have separate stores, which lets tests check where a session was created.
    fs::path store_of(const fs::path& dir) const {
        return parts::session_store_for(dir, config_.settings.product_dirs)->dir;
    }
    std::vector<std::string> indexed_sessions(const fs::path& dir) const {
        std::vector<std::string> ids;
        std::error_code ec;
        // The error_code form gives an empty list when the store does not exist, instead of
        // throwing. Directory order is unspecified, so tests compare the contents for a single
        // session and just the count for two.
        for (const auto& entry : fs::directory_iterator(store_of(dir), ec)) {
            if (entry.path().extension() == ".index") ids.push_back(entry.path().stem().string());
        }
        return ids;
    }
    // A session in `work_`'s store with the given origin, its lease let go again.
    std::string stored_session(session::SessionOrigin origin) {
        const std::string id = "44444444-4444-4444-8444-444444444444";
        auto lease = session::acquire_lease(store_of(work_), id);
        EXPECT_TRUE(lease);
        session::SessionMeta meta = parts::new_session_record(id, work_.string(), 1000);
        meta.owner = session::StorageOwner::Native;
        meta.origin = origin;
        // Creating the files needs the lease for the same id, so it is taken first.
        EXPECT_TRUE(session::create_event_session(store_of(work_), **lease, parts::new_session_stamp(id), meta));
        return id;
    }
    // Reads through the event that ends the operation, so OperationFinished is the last element.
    // It suits rebuilds that report an operation; a change to the current directory reports none,
    // and its test looks at queued_events() instead.
    std::vector<LiveEvent> events_through_finish() { return runtime_->events_through(15); }

    // Members are initialised in declaration order, so the two folders built from this path must
    // stay below it.
    fs::path scratch_ = fs::temp_directory_path() / ("rebuild-test-" + std::to_string(::getpid()));
    fs::path work_ = scratch_ / "project";
    fs::path other_ = scratch_ / "other";
    RuntimeConfig config_;
    EnvSnapshot env_ = test_support::env_of({});
    parts::PartsServices services_;
    std::shared_ptr<RebuildAssembly> assembly_ = std::make_shared<RebuildAssembly>();
    std::shared_ptr<HeldHookLoader> hook_;
    bool defer_ = false;
    bool factory_throws_ = false;
    // Atomic because the hooks callback reads it while the runtime works and the test thread sets
    // it.
    std::atomic<bool> block_new_log_ = false;
    std::string first_session_;
    std::function<void(parts::RuntimeParts&)> adjust_parts_;
    std::optional<ScriptedRuntime> runtime_;
};

// Returns the first match, or null if there is none. The pointer refers into the vector, so the
// vector must be kept in a variable while it is used.
template <typename Event>
const Event* find_event(const std::vector<LiveEvent>& events) {
    for (const auto& event : events) {
        if (const auto* found = std::get_if<Event>(&event)) return found;
    }
    return nullptr;
}

std::vector<std::string> notice_texts(const std::vector<LiveEvent>& events) {
    std::vector<std::string> texts;
    for (const auto& event : events) {
        if (const auto* notice = std::get_if<live::Notice>(&event)) texts.push_back(notice->text);
    }
    return texts;
}

TEST_F(Rebuild, RefusalsLeaveTheBindingGenerationAndAgentAsTheyWere) {
    start();
    const std::string other_id = "55555555-5555-4555-8555-555555555555";
    // Held for the whole test. This makes resuming other_id fail with SessionInUse, and it also
    // provides a real lease whose id does not match the one in the mismatch case.
    auto other_lease = session::acquire_lease(store_of(work_), other_id);
    ASSERT_TRUE(other_lease);
    auto moved = std::make_shared<RuntimeConfig>(config_);
    moved->settings.product_dirs.user_data_dir = scratch_ / "elsewhere";
    struct Case {
        const char* name;
        RebuildRequest request;
        std::optional<std::uint64_t> generation;
        RuntimeError::Kind kind;
        std::string text;
    };
    const std::string file = (work_ / "notes.txt").string();
    const std::string missing = (work_ / "gone").string();
    // A relative path is treated in two ways. ChangeDirectory resolves "notes.txt" against the
    // current directory, as the full path in its message shows, while SwitchSession refuses
    // "project" because its folder must be absolute.
    const Case cases[] = {
        {"stale generation", {rebuild::NewSession{}}, 3, RuntimeError::Kind::Busy, ""},
        {"a file", {rebuild::ChangeDirectory{"notes.txt"}}, {}, RuntimeError::Kind::InvalidWorkingDirectory,
         "working directory is not a directory: " + file},
        {"a missing path", {rebuild::ChangeDirectory{work_ / "gone"}}, {}, RuntimeError::Kind::InvalidWorkingDirectory,
         "cannot change directory to " + missing + ": No such file or directory"},
        {"a lease for another session",
         {rebuild::SwitchSession{"66666666-6666-4666-8666-666666666666", *other_lease, work_, {}}}, {},
         RuntimeError::Kind::ReconfigureFailed,
         "prepared session lease is for " + other_id + ", not 66666666-6666-4666-8666-666666666666"},
        {"a relative session folder", {rebuild::SwitchSession{other_id, *other_lease, "project", {}}}, {},
         RuntimeError::Kind::InvalidWorkingDirectory, "session working directory is not absolute: project"},
        {"a session folder that is a file", {rebuild::SwitchSession{other_id, *other_lease, work_ / "notes.txt", {}}},
         {}, RuntimeError::Kind::InvalidWorkingDirectory, "session working directory is not a directory: " + file},
        {"a session another runtime holds", {rebuild::ResumeSession{other_id}}, {}, RuntimeError::Kind::SessionInUse,
         other_id},
        {"moved data directories while bound", {rebuild::ApplyConfig{moved}}, {}, RuntimeError::Kind::ReconfigureFailed,
         "cannot change product data directories while keeping an active session; restart with the intended data "
         "directory and explicitly resume the session"},
    };
    // One runtime serves all the cases, so a refusal that changed something would also upset the
    // cases after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = send_rebuild(c.request, c.generation);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), c.kind);
        EXPECT_EQ(answer.error().text(), c.text);
        EXPECT_EQ(runtime_->generation(), 0U);
        EXPECT_EQ(runtime_->phase(), RuntimePhase::Idle);
    }
    // Index 7 is the last case. Its message is joined from two literals, and the length would show
    // a space lost at the join.
    EXPECT_EQ(cases[7].text.size(), 146U);
    auto config = current_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->settings.working_dir, work_);
    // Stopping an agent sends it a Close, so an empty list shows that no refusal got that far.
    EXPECT_TRUE(runtime_->script->commands().empty()) << "the agent was not touched";
}

TEST_F(Rebuild, SessionIdsFromTheFrontEndAreCheckedBeforeAnyPathIsFormed) {
    start();
    auto lease = session::acquire_lease(store_of(work_), "77777777-7777-4777-8777-777777777777");
    ASSERT_TRUE(lease);
    for (const std::string bad : {"../outside", "a/../../b", "", "x\ny"}) {
        SCOPED_TRACE(bad);
        // Both ways of naming a session must check the id. SwitchSession is given a real lease, so
        // the id is refused even when the caller already holds one.
        for (RebuildRequest request : {RebuildRequest{rebuild::ResumeSession{bad}},
                                       RebuildRequest{rebuild::SwitchSession{bad, *lease, work_, {}}}}) {
            auto answer = send_rebuild(std::move(request));
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().kind(), RuntimeError::Kind::ReconfigureFailed);
        }
    }
    // Joined to a store one level below "sessions", the id "../outside" would put its lease file
    // here.
    EXPECT_FALSE(fs::exists(scratch_ / "data" / "sessions" / "outside.lease"));
    EXPECT_EQ(runtime_->generation(), 0U);
}

TEST_F(Rebuild, ChangingToTheCurrentDirectoryAnswersAtOnceWithTheSameBinding) {
    start();
    // A relative, an absolute and a roundabout spelling all resolve to work_. "sub" exists on
    // disk, so "sub/.." can be resolved. The generation stays 0, no event is queued and the agent
    // runs on.
    for (const fs::path& same : {fs::path("."), work_, fs::path("sub/..")}) {
        SCOPED_TRACE(same.string());
        auto answer = send_rebuild({rebuild::ChangeDirectory{same}});
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(*answer, (RuntimeBinding{work_, first_session_, 0}));
    }
    EXPECT_TRUE(runtime_->queued_events().empty());
    EXPECT_TRUE(runtime_->script->commands().empty());
}

TEST_F(Rebuild, ChangingDirectoryBindsANewSessionThereAndLetsTheOldOneGo) {
    start();
    std::ofstream(other_ / "AGENTS.md").flush();  // empty: the new directory's parts warn about it
    auto answer = send_rebuild({rebuild::ChangeDirectory{other_}});
    ASSERT_TRUE(answer) << answer.error().text();
    // The binding holds the resolved path. The temporary folder may be reached through a symbolic
    // link, so other_ itself might not compare equal.
    const fs::path sub = fs::canonical(other_);
    EXPECT_EQ(answer->working_dir, sub);
    EXPECT_EQ(answer->generation, 1U);
    ASSERT_TRUE(answer->session_id);
    EXPECT_NE(*answer->session_id, first_session_);
    EXPECT_EQ(runtime_->handle->status(), (RuntimeStatus{1, RuntimePhase::Idle}));

    const auto events = events_through_finish();
    ASSERT_FALSE(events.empty());
    // A directory change reports 4 at the start and in the result, where the reload and
    // configuration tests see 1.
    EXPECT_EQ(std::get<live::OperationStarted>(events.front()).kind, 4);
    EXPECT_EQ(std::get<live::OperationFinished>(events.back()).result, 4);
    const auto* switched = find_event<live::SessionSwitched>(events);
    ASSERT_TRUE(switched);
    EXPECT_EQ(switched->binding, *answer);
    const auto notices = notice_texts(events);
    // The new parts use the same missing skill folder as the old ones, but its warning is not
    // repeated. What remains is the warning about the empty AGENTS.md.
    ASSERT_EQ(notices.size(), 1U) << "only what the old parts had not reported";
    // rfind with position 0 can match just at the front, so this is a prefix test; the wording
    // after the path is left open.
    EXPECT_EQ(notices.front().rfind("[instructions] " + (sub / "AGENTS.md").string() + ": ", 0), 0U) << notices.front();
    const auto* details = find_event<live::OperationDetails>(events);
    ASSERT_TRUE(details);
    EXPECT_EQ(details->details, std::vector<std::string>{sub.string()});

    auto config = current_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->settings.working_dir, sub);
    EXPECT_EQ(indexed_sessions(sub), std::vector<std::string>{*answer->session_id});
    // Taking the lease works once the old tree has dropped it. The lease taken here is a temporary
    // and is let go again at the end of the statement.
    EXPECT_TRUE(session::acquire_lease(store_of(work_), first_session_)) << "the old tree let its lease go";
    // The Close may be recorded after the rebuild has answered, so wait for it before reading the
    // first command.
    EXPECT_TRUE(runtime_->wait_for_engine_commands(1));
    EXPECT_TRUE(std::holds_alternative<fe::Close>(runtime_->script->commands().front())) << "the old agent stopped";
}

// `/worktree` moves the session through the control's directory switch. An approval offered in the
// old directory must not write its rule there once the runtime has moved, and only a move that
// happened makes it stale.
TEST_F(Rebuild, ADirectorySwitchThroughTheControlMakesAnOfferFromTheOldDirectoryStale) {
    std::shared_ptr<permission_settings::LiveWorkingDir> live;
    // The pointer is the very object the running parts use, so the test sees the runtime move it.
    // The lambda refers to a local variable, which is fine because it is called during start()
    // below.
    adjust_parts_ = [&live](parts::RuntimeParts& running) { live = running.live_working_dir; };
    start();
    ASSERT_TRUE(live);
    // The rule store of the serving tree, as its approval prompt holds it.
    const permission_settings::ProjectPermissionSettings offered(
        permission_settings::ProjectPermissionInputs{work_, config_.settings.product_dirs, {}, nullptr, live});
    const kernel::ToolCall call{"c1", "bash", R"({"command":"make test"})"};
    async::Runtime& rt = runtime_->runtime;
    // Proposed while the live directory is still work_, so the proposal belongs to the old
    // directory.
    const auto proposal = rt.block_on(offered.propose_rule(call));
    ASSERT_TRUE(proposal);
    auto control = runtime_control_over(*runtime_->handle);

    // The failed switch comes first. The same offer can then be shown to survive a failure and to
    // go stale through the successful switch alone.
    assembly_->failure = "settings unreadable";
    ASSERT_FALSE(rt.block_on(control->switch_working_dir(other_)));
    EXPECT_EQ(live->get(), work_) << "a switch that failed leaves the serving tree's offers valid";
    EXPECT_NE(offered.approval_reason(call), permission_settings::kProjectChangedReason);

    assembly_->failure.reset();
    Result<void> switched = rt.block_on(control->switch_working_dir(other_));
    ASSERT_TRUE(switched) << switched.error().to_string();
    EXPECT_EQ(live->get(), fs::canonical(other_));
    // The failed candidate was recorded as well, so the last entry is compared. Sharing one object
    // is what lets the old and the new rule store agree on where the runtime is.
    ASSERT_FALSE(assembly_->live_dirs.empty());
    EXPECT_EQ(assembly_->live_dirs.back(), live) << "the new tree's rule store follows the same directory";
    EXPECT_EQ(offered.approval_reason(call), permission_settings::kProjectChangedReason);
    // The proposal is refused when it is applied, not just when its reason is shown, and its rule
    // file is never written in the old directory.
    Result<void> saved = rt.block_on(offered.apply_proposal(call, *proposal));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), permission_settings::kStaleProposal);
    EXPECT_FALSE(fs::exists(proposal->file));
}

// A command that switches the directory (as `/worktree` does) answers only after the rebuild has
// stopped the agent that runs it, and it still holds that agent's event stream while it waits. Its
// answer must reach the front end, whether it comes during the stop or after the switch; nothing
// else the stopped agent says is forwarded.
TEST_F(Rebuild, ACommandsAnswerAfterItsOwnDirectorySwitchReachesTheFrontEnd) {
    for (bool during_stop : {true, false}) {
        SCOPED_TRACE(during_stop);
        start();
        // Keeps the old agent's script reachable, since the test pushes to it after the switch has
        // replaced that agent.
        std::shared_ptr<quorvel::testing::EngineScript> script = runtime_->script;
        // The stream stays open after Close, like that of an agent whose command is still running.
        // The stop therefore has to wait instead of seeing the stream end at once.
        script->ends_on_close = false;
        if (during_stop) {
            // Pushing from inside the reaction to Close places the answer within the stop, before
            // the switch completes.
            script->react = [](const EngineCommand& sent, quorvel::testing::EngineScript& engine) {
                if (std::holds_alternative<fe::Close>(sent))
                    engine.push(fe::RunFinished{"w1", "answered while stopping", false, false});
            };
        }
        auto control = runtime_control_over(*runtime_->handle);
        std::atomic<bool> done = false;
        Result<void> switched = Error("not run");
        // The switch blocks until the rebuild answers, and the rebuild waits on the manual clock.
        // It needs a thread of its own so that this one can move the clock.
        std::thread switching([&] {
            switched = runtime_->runtime.block_on(control->switch_working_dir(other_));
            done = true;
        });
        // The stop waits out its grace for a stream the command keeps open.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Each pass adds 500 ms of manual time for about 2 ms of real time, so the grace period
        // passes quickly. The real clock limits how long this loop runs.
        while (!done && std::chrono::steady_clock::now() < give_up) {
            runtime_->clock.advance(std::chrono::milliseconds(500));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // `switched` is a plain variable written by the other thread, so it is read after the
        // join.
        switching.join();
        ASSERT_TRUE(switched) << switched.error().to_string();
        if (!during_stop) {
            // This goes in ahead of the answer. If it were forwarded, the loop below would count
            // it before reaching RunFinished and stopping.
            EXPECT_TRUE(script->push(fe::TurnFinished{}));
            EXPECT_TRUE(script->push(fe::RunFinished{"w1", "answered after the switch", false, false}));
        }
        script->end();
        std::vector<std::string> answers;
        std::size_t turn_ends = 0;
        // Events that do not come from the engine are skipped. The loop stops at the first
        // RunFinished, or when the ended stream leaves no more events.
        while (auto event = runtime_->next_event()) {
            const KernelEvent* engine_event = transcript_kernel_event(*event);
            if (!engine_event) continue;
            if (const auto* finished = std::get_if<fe::RunFinished>(engine_event)) {
                answers.push_back(finished->output.value_or(""));
                break;
            }
            if (std::holds_alternative<fe::TurnFinished>(*engine_event)) ++turn_ends;
        }
        EXPECT_EQ(answers, std::vector<std::string>{during_stop ? "answered while stopping" : "answered after the switch"});
        EXPECT_EQ(turn_ends, 0U);
        // The next round starts a new session in work_, so the runtime is closed first and then
        // its stored sessions are removed.
        runtime_.reset();
        fs::remove_all(scratch_ / "data");
    }
}

TEST_F(Rebuild, ANewSessionWhoseTreeFailsLeavesNoFilesAndTheOldBinding) {
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred);
        // Set before start(), which copies it into the options. The two rounds cover a candidate
        // whose files are written at once and one whose files are held back; neither may leave any
        // behind.
        defer_ = deferred;
        start();
        assembly_->failure = "settings unreadable";
        auto failed = send_rebuild({rebuild::NewSession{}});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), RuntimeError::Kind::ReconfigureFailed);
        EXPECT_EQ(failed.error().text(), "settings unreadable");
        EXPECT_EQ(indexed_sessions(work_), std::vector<std::string>{first_session_});
        EXPECT_EQ(runtime_->handle->status(), (RuntimeStatus{0, RuntimePhase::Idle}));
        EXPECT_TRUE(runtime_->script->commands().empty()) << "the running agent was not stopped";

        // The same runtime then succeeds, so the failed attempt left it usable. The failure used
        // up no generation, and the next binding is 1. The store then holds the first session and
        // the new one.
        assembly_->failure.reset();
        auto answer = send_rebuild({rebuild::NewSession{}});
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(answer->generation, 1U);
        EXPECT_EQ(indexed_sessions(work_).size(), 2U);
        runtime_.reset();
        fs::remove_all(scratch_ / "data");
    }
}

// A callee that throws after the candidate's session was written stops the runtime as any handler
// fault does, and leaves no candidate session behind.
TEST_F(Rebuild, AFactoryThatThrowsLeavesNoCandidateSessionBehind) {
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred);
        defer_ = deferred;
        start();
        // Takes effect on the running runtime because the factory reads the flag when called.
        // start() does not use the factory for its own provider.
        factory_throws_ = true;
        auto failed = send_rebuild({rebuild::NewSession{}});
        // The runtime may stop without replying or may refuse. send_rebuild reports both as an
        // error, so this holds in either case; what matters is the list of sessions below.
        ASSERT_FALSE(failed);
        EXPECT_EQ(indexed_sessions(work_), std::vector<std::string>{first_session_});
        factory_throws_ = false;
        runtime_.reset();
        fs::remove_all(scratch_ / "data");
    }
}

TEST_F(Rebuild, ASessionLogThatCannotBeWrittenFailsTheRebuildBeforeTheSwap) {
    // With deferred files the candidate's log is written late in the rebuild, after the hooks
    // callback has put a folder in its place.
    defer_ = true;
    start();
    block_new_log_ = true;
    auto failed = send_rebuild({rebuild::NewSession{}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), RuntimeError::Kind::ReconfigureFailed);
    // The folder also defeats the cleanup, so the message carries both failures: the cause first,
    // then the cleanup error after the semicolon.
    EXPECT_NE(failed.error().text().find("; candidate cleanup failed: failed to discard uncommitted session "),
              std::string::npos)
        << failed.error().text();
    // Generation 0, the old directory and an agent without commands together show that the failure
    // came before anything was swapped.
    EXPECT_EQ(runtime_->handle->status(), (RuntimeStatus{0, RuntimePhase::Idle}));
    auto config = current_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->settings.working_dir, work_);
    EXPECT_TRUE(runtime_->script->commands().empty());
}

TEST_F(Rebuild, ARunningTurnRefusesRebindingAndReloadingItsSession) {
    start(/*turn_running=*/true);
    // All three would replace or reload the session that the turn is writing to, so each is
    // refused with Busy, and the turn keeps running.
    for (RebuildRequest request : {RebuildRequest{rebuild::NewSession{}}, RebuildRequest{rebuild::Reload{}},
                                   RebuildRequest{rebuild::ChangeDirectory{"sub"}}}) {
        auto answer = send_rebuild(std::move(request));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), RuntimeError::Kind::Busy);
    }
    EXPECT_EQ(runtime_->handle->status(), (RuntimeStatus{0, RuntimePhase::Running}));
    EXPECT_TRUE(runtime_->script->commands().empty());
}

TEST_F(Rebuild, ResumingADelegatedSessionListsItAgain) {
    start();
    const std::string id = stored_session(session::SessionOrigin::Delegated);
    auto answer = send_rebuild({rebuild::ResumeSession{id}});
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->session_id, id);
    EXPECT_EQ(answer->generation, 1U);
    // Read back from disk: resuming rewrites the stored origin from Delegated to Manual, which is
    // what puts the session in the list again.
    auto meta = session::read_meta(store_of(work_), id);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->origin, session::SessionOrigin::Manual);

    // The first session was let go with the old tree, so the runtime can go back to it; its own
    // session again is resumed under the lease it already holds.
    for (const std::string& again : {first_session_, first_session_}) {
        auto back = send_rebuild({rebuild::ResumeSession{again}});
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(back->session_id, again);
    }
    // One step for the delegated session and one for each round of the loop. Resuming the session
    // that is already bound counts as well: 1 + 2 = 3.
    EXPECT_EQ(runtime_->generation(), 3U);
}

TEST_F(Rebuild, ASwitchPreflightEndsAtItsDeadlineOrWhenCancelled) {
    const std::string target = "88888888-8888-4888-8888-888888888888";
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel);
        // Made before start(), because the options take up the hook there. Each round needs a new
        // one, since the last was already entered and released.
        hook_ = std::make_shared<HeldHookLoader>();
        start();
        // The session belongs to other_, so its lease comes from that folder's store and matches
        // the directory in the request.
        auto lease = session::acquire_lease(store_of(other_), target);
        ASSERT_TRUE(lease);
        async::CancelToken token;
        auto shared = std::make_shared<const RebuildRequest>(RebuildRequest{rebuild::SwitchSession{target, *lease, other_, token}});
        // Sent without waiting, so the test can act while the preflight is held. The loop below
        // waits for the loader to be entered; otherwise the cancel or the clock step could come
        // before the preflight has begun.
        auto pending = runtime_->send<RuntimeBinding>(
            [&](auto reply) { return command::Rebuild{0, shared, std::move(reply)}; });
        while (!hook_->entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (cancel) {
            token.cancel();
        } else {
            runtime_->clock.advance(kSwitchPreflightDeadline);
        }
        // The loader is still held at this point, so the answer must come from the deadline or the
        // cancellation and not from the loader finishing.
        auto answer = runtime_->wait(pending);
        ASSERT_TRUE(answer);
        ASSERT_FALSE(*answer);
        if (cancel) {
            EXPECT_EQ(answer->error().kind(), RuntimeError::Kind::Cancelled);
        } else {
            EXPECT_EQ(answer->error().kind(), RuntimeError::Kind::ReconfigureFailed);
            EXPECT_EQ(answer->error().text(), "session resume preflight timed out after 30 seconds");
            EXPECT_EQ(answer->error().text().size(), 51U);
        }
        EXPECT_EQ(runtime_->handle->status(), (RuntimeStatus{0, RuntimePhase::Idle}));
        auto config = current_config();
        ASSERT_TRUE(config);
        EXPECT_EQ(config->settings.working_dir, work_) << "still on the old session";
        // Released before the runtime is closed, so that the polling loader can return and does
        // not hold up the shutdown.
        hook_->released = true;
        runtime_.reset();
    }
}

TEST_F(Rebuild, AReloadOfAnIdleRuntimeWithoutMcpOnlyReloadsSkills) {
    start();
    // The file did not exist when the session loaded its instructions, so the reload finds a
    // difference on disk but keeps what was loaded.
    std::ofstream(work_ / "AGENTS.md") << "edited after the start";
    const std::string notice =
        "The person reloaded skills. Skill availability may have changed; the loaded project instructions and MCP "
        "connections were kept. Skill reload does not reload config.toml or project instruction files.";
    ASSERT_EQ(notice.size(), 198U);
    // The second round shows which notices repeat: the skill warning does, the one about changed
    // instructions does not.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto answer = send_rebuild({rebuild::Reload{}});
        ASSERT_TRUE(answer) << answer.error().text();
        // The whole binding is unchanged, generation included, because a reload that touches
        // skills alone does not replace the tree.
        EXPECT_EQ(*answer, (RuntimeBinding{work_, first_session_, 0}));
        const auto events = events_through_finish();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(std::get<live::OperationFinished>(events.back()).result, 1);
        const auto notices = notice_texts(events);
        // The skill warning comes with every new registry; the instruction notice once per session.
        std::vector<std::string> expected = {"[skills] " + (scratch_ / "missing-skills").string() +
                                             ": configured skill directory does not exist"};
        if (round == 0) {
            expected.push_back(
                "[instructions] Files on disk changed; skill reload kept this session's loaded instructions. Resume "
                "the session to load the edited instructions.");
        }
        EXPECT_EQ(notices, expected);
    }
    EXPECT_EQ(runtime_->generation(), 0U);
    EXPECT_TRUE(runtime_->script->commands().empty()) << "no agent stop";

    // The reload sends nothing to the agent by itself. Its text waits for the next delivery and
    // goes out within that prompt.
    auto delivered = runtime_->ask<DeliverReceipt>([](auto reply) {
        return command::Deliver{0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "go on", {},
                                std::move(reply)};
    });
    // The first check is that a reply came, the second that the delivery was accepted.
    ASSERT_TRUE(delivered && *delivered);
    ASSERT_TRUE(runtime_->wait_for_engine_commands(1));
    const auto commands = runtime_->script->commands();
    const auto* prompt = std::get_if<fe::Prompt>(&commands.front());
    ASSERT_TRUE(prompt);
    EXPECT_NE(prompt->text.find(notice), std::string::npos) << prompt->text;
}

TEST_F(Rebuild, AReloadOrANewConfigurationKeepsTheSessionAndMovesToTheNextGeneration) {
    // A copy, so the new model name does not reach config_. The second case starts from config_
    // again and still expects "old-model".
    auto moved_on = std::make_shared<RuntimeConfig>(config_);
    moved_on->settings.model->model = "new-model";
    struct Case {
        const char* name;
        RebuildRequest request;
        std::string model;
        std::string seed;
    };
    // Giving Reload a text makes the difference: without one, the idle runtime keeps generation 0,
    // while here it is rebuilt and the text ends up in runtime_state_text.
    const Case cases[] = {
        {"new configuration", {rebuild::ApplyConfig{moved_on}}, "new-model", ""},
        {"reload with a binding text", {rebuild::Reload{"seeded"}}, "old-model", "seeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        auto answer = send_rebuild(c.request);
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(*answer, (RuntimeBinding{work_, first_session_, 1}));
        const auto events = events_through_finish();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(std::get<live::OperationStarted>(events.front()).kind, 1);
        EXPECT_EQ(std::get<live::OperationFinished>(events.back()).result, 1);
        auto config = current_config();
        ASSERT_TRUE(config);
        EXPECT_EQ(config->settings.model->model, c.model);
        EXPECT_EQ(config->settings.runtime_state_text, c.seed);
        // The lease must be refused here. Getting it would mean that the session was let go while
        // the tree was replaced.
        EXPECT_FALSE(session::acquire_lease(store_of(work_), first_session_)) << "the session is still bound";
        EXPECT_EQ(indexed_sessions(work_), std::vector<std::string>{first_session_});
        // The old agent is stopped in both cases, unlike in a reload of skills alone, where its
        // command list stays empty.
        EXPECT_TRUE(runtime_->wait_for_engine_commands(1));
        runtime_.reset();
        fs::remove_all(scratch_ / "data");
    }
}

TEST_F(Rebuild, APersistenceFailureWhileStoppingStopsTheRuntimeAndDiscardsTheCandidate) {
    // The failure is planted before the runtime starts, but the rebuild meets it while stopping
    // the old agent. By then the candidate is built, so it has to be discarded.
    adjust_parts_ = [](parts::RuntimeParts& running) { running.session.write_slots->failure.post("disk full"); };
    start();
    auto answer = send_rebuild({rebuild::NewSession{}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), RuntimeError::Kind::ReconfigureFailed);
    EXPECT_EQ(answer.error().text(),
              "session persistence became uncertain while stopping the current agent; runtime stopped: disk full");
    // Once writing is uncertain there is no return to the old session and no move to the new one:
    // the generation stays 0 and the runtime stops.
    EXPECT_EQ(runtime_->handle->status(), (RuntimeStatus{0, RuntimePhase::Stopped}));
    EXPECT_EQ(indexed_sessions(work_), std::vector<std::string>{first_session_}) << "the candidate's session is gone";
    auto later = runtime_->ask<std::shared_ptr<RuntimeConfig>>(
        [&](auto reply) { return command::CurrentConfig{0, std::move(reply)}; });
    // A stopped runtime still replies. The outer answer is there, and the inner one refuses with
    // Unavailable.
    ASSERT_TRUE(later);
    ASSERT_FALSE(*later);
    EXPECT_EQ(later->error().kind(), RuntimeError::Kind::Unavailable);
}

}  // namespace
}  // namespace quorvel::coding::runtime
