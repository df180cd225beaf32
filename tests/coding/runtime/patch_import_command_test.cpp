// ImportPatch on a running runtime over the scripted engine: the session that owns the patch, the
// refusals, the ten-second limit on an injected clock, and the import task's own order of checks.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>
#include <mutex>

#include <nlohmann/json.hpp>

#include "capabilities/support/forwarding_world.hpp"
#include "capabilities/tools/artifact_store.hpp"
#include "capabilities/tools/builtin.hpp"
#include "capabilities/tools/output_artifacts_seam.hpp"
#include "capabilities/world/fs_seam.hpp"
#include "coding/runtime/patch_import_command.hpp"
#include "coding/runtime/patch_import_task.hpp"
#include "harness/agent.hpp"
#include "harness/input_artifacts.hpp"
#include "harness/seams.hpp"
#include "plexus/context.hpp"
#include "plexus/service.hpp"
#include "support/git_repo.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;

// One hunk that replaces only the first line, so it fits both the two-line a.txt of the fixture
// and the one-line file of the task test.
const std::string kPatch = "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-one\n+ONE\n";

// Reads the bytes without newline translation. A file that cannot be opened gives an empty string,
// which differs from the contents the tests expect.
std::string patch_command_read(const fs::path& at) {
    std::ifstream in(at, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds every world read until released, once the first one has been entered.
class GatedWorld final : public quorvel::testing::ForwardingWorld {
public:
    using ForwardingWorld::ForwardingWorld;
    // Parks the caller at the gate, then forwards to the inner world and counts the read once that
    // has returned, whether or not it succeeded. The wait on the condition variable goes through
    // spawn_blocking so that it does not hold up the thread that runs the coroutine.
    async::Task<capabilities::world::WorldResult<std::string>> read(fs::path p) const override {
        auto hold = [this] {
            std::unique_lock lock(mutex_);
            entered_ = true;
            changed_.notify_all();
            // Once opened the gate stays open, so later reads pass straight through.
            changed_.wait(lock, [this] { return open_; });
        };
        co_await async::spawn_blocking(hold);
        auto bytes = co_await inner()->read(std::move(p));
        {
            std::lock_guard lock(mutex_);
            ++reads_done_;
        }
        changed_.notify_all();
        co_return bytes;
    }
    void wait_reads_done(int count) const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return reads_done_ >= count; });
    }
    // The flag is never reset, so this returns at once if a read came in before the call; no
    // notification can be missed.
    void wait_entered() const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return entered_; });
    }
    void open() const {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    // The state is mutable because read is a const override and still has to record what passed
    // through it.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable bool entered_ = false;
    mutable bool open_ = false;
    mutable int reads_done_ = 0;
};

// A harness tree with a repository, an artifact store, and the runtime bound to session "s1".
class PatchImportCommand : public ::testing::Test {
protected:
    quorvel::testing::ScratchDir scratch;
    fs::path repo = scratch / "repo";
    fs::path store = scratch / "store";
    std::shared_ptr<plexus::App> app = std::make_shared<plexus::App>(plexus::context::new_root_context({}, {}));
    std::shared_ptr<harness::AgentRegistry> agents = std::make_shared<harness::AgentRegistry>();
    // Empty until start() runs, so make_agent and the import helpers need start() first. As the
    // last member it is destroyed first, while the app, the agents and the scratch folder still
    // exist.
    std::optional<ScriptedRuntime> runtime;

    // Fills the services on the root context before the runtime is built, then binds the runtime
    // to the same app. The caller's extra step runs last in prepare and can override what the
    // fixture set.
    void start(capabilities::world::WorldPtr world = capabilities::tools::new_unfenced_world(),
               std::function<void(RuntimeState&)> more = {}) {
        quorvel::testing::write_text(repo / "a.txt", "one\ntwo\n");
        const plexus::Context root = app->root_context();
        ASSERT_TRUE(plexus::service::fill<harness::seams::Agents>(root, agents));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Fs>(root, std::make_shared<plexus::World>(world)));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::OutputArtifactsSeam>(
            root, std::make_shared<plexus::OutputArtifacts>(store)));
        ASSERT_TRUE(plexus::service::fill<harness::seams::ProductDirsSeam>(
            root, std::make_shared<config::ProductDirs>(config::ProductDirs{scratch / "data"})));
        ScriptedRuntimeOptions options;
        options.prepare = [this, more](RuntimeState& state) {
            state.app = app;
            state.parts->session.session_id = "s1";
            state.config.settings.working_dir = repo;
            if (more) more(state);
        };
        runtime.emplace(std::move(options));
    }

    // Creates the agent on the scripted runtime's own executor. A failure is recorded but does not
    // stop the test, and the result is then null, so a test that dereferences the agent must
    // assert it first.
    harness::AgentRef make_agent(std::string session, std::optional<std::string> parent = std::nullopt) {
        harness::AgentSpec spec;
        spec.session_id = std::move(session);
        spec.parent_session_id = std::move(parent);
        auto created = runtime->runtime.block_on(harness::agent::create(std::move(spec), agents, app->root_context()));
        EXPECT_TRUE(created) << (created ? "" : created.error().to_string());
        return created ? *created : nullptr;
    }

    // Returns a builder that owns its strings, since send() may use it without the caller waiting
    // for the answer. The generation is read now, not when the command is built; a test for a
    // stale generation has to build its command by hand.
    auto import_command(std::string session, std::string patch = kPatch) {
        const std::uint64_t generation = runtime->generation();
        return [generation, session = std::move(session), patch = std::move(patch)](Reply<std::string> reply) {
            return command::ImportPatch{generation, session, patch, std::move(reply)};
        };
    }
    // Two results are nested here: the outer one tells whether the runtime replied at all, the
    // inner one is the import's own outcome. A missing reply fails the test and comes back as
    // unavailable so that callers can still read an error.
    RuntimeAnswer<std::string> ask_import(std::string session, std::string patch = kPatch) {
        auto answer = runtime->ask<std::string>(import_command(std::move(session), std::move(patch)));
        EXPECT_TRUE(answer);
        return answer ? std::move(*answer) : RuntimeAnswer<std::string>(RuntimeError::unavailable());
    }
    fs::path session_inputs(const std::string& session) const {
        return capabilities::tools::artifacts::input_session_dir(store, session) / "inputs";
    }
};

TEST_F(PatchImportCommand, ImportsIntoTheTopLevelSessionsInputStore) {
    start();
    auto agent = make_agent("s1");
    ASSERT_TRUE(agent);
    auto answer = ask_import("s1");
    ASSERT_TRUE(answer) << answer.error().debug();
    const auto summary = nlohmann::ordered_json::parse(*answer);
    EXPECT_EQ(summary["status"], "imported_and_preflighted");
    EXPECT_EQ(summary["file_paths"], nlohmann::ordered_json({"a.txt"}));
    // The tools look in the very folder the command wrote to: named by the digest of the session id.
    auto dir = harness::input_artifacts::session_dir(*app->core, *agent);
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir / "inputs", session_inputs("s1"));
    EXPECT_TRUE(fs::exists(session_inputs("s1") / std::string(summary["artifact_id"])));
    // Importing only stores and preflights the patch: the workspace file still begins with "one",
    // not "ONE".
    EXPECT_EQ(patch_command_read(repo / "a.txt"), "one\ntwo\n");
}

TEST_F(PatchImportCommand, RefusalsNameTheirReason) {
    start();
    make_agent("lead");
    make_agent("s1", "lead");  // a team member carrying the session id does not own the patch
    EXPECT_EQ(ask_import("s1").error(), RuntimeError::command_refused("patch belongs to a different session"));
    EXPECT_EQ(ask_import("nobody").error(), RuntimeError::command_refused("patch belongs to a different session"));
    make_agent("top");
    auto stale = runtime->ask<std::string>([](Reply<std::string> reply) {
        return command::ImportPatch{99, "top", kPatch, std::move(reply)};
    });
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->error(), RuntimeError::busy());
    // The explicit length of 13 keeps the trailing NUL: eleven characters of header, the newline,
    // then the NUL. Built from the bare literal, the string would end before it and hold nothing
    // binary.
    auto bad = ask_import("top", std::string("--- a/a.txt\n\0", 13));
    EXPECT_EQ(bad.error(), RuntimeError::command_refused("binary patch content is unsupported"));
    // Neither the stale nor the binary import for "top" may leave an inputs folder behind.
    EXPECT_FALSE(fs::exists(session_inputs("top")));
}

TEST(PatchImportCommandState, BusyWhileAQuestionIsOpenAndUnavailableWithoutASession) {
    ScriptedRuntimeOptions asking;
    asking.prepare = [](RuntimeState& state) { state.open_requests[1] = "request_user_input"; };
    ScriptedRuntime questioned(std::move(asking));
    auto busy = questioned.ask<std::string>([&](Reply<std::string> reply) {
        return command::ImportPatch{questioned.generation(), "s1", kPatch, std::move(reply)};
    });
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->error(), RuntimeError::busy());

    // With no prepare step, nothing binds this runtime to an app or to session "s1" as the fixture
    // does.
    ScriptedRuntime unbound;
    auto unavailable = unbound.ask<std::string>([&](Reply<std::string> reply) {
        return command::ImportPatch{unbound.generation(), "s1", kPatch, std::move(reply)};
    });
    ASSERT_TRUE(unavailable);
    EXPECT_EQ(unavailable->error(), RuntimeError::unavailable());
}

TEST_F(PatchImportCommand, AnImportPastTenSecondsIsAnsweredAtOnceAndStoresNothing) {
    auto gated = std::make_shared<GatedWorld>(capabilities::tools::new_unfenced_world());
    start(gated);
    // Declared after start(), so the gate opens when the test body is left, before the fixture
    // tears down the runtime that may still hold the parked read.
    struct OpenOnExit {
        const GatedWorld& world;
        ~OpenOnExit() { world.open(); }  // a failed assertion must not leave the import parked
    } open_on_exit{*gated};
    make_agent("s1");
    quorvel::testing::write_text(repo / "b.txt", "one\n");
    // Sent without waiting, because the answer can only come after this thread has moved the
    // clock. The second target, b.txt, gives the import a step that it must not reach.
    auto answer = runtime->send<std::string>(
        import_command("s1", kPatch + "--- a/b.txt\n+++ b/b.txt\n@@ -1 +1 @@\n-one\n+ONE\n"));
    // Makes sure the import is under way and held in its first read before any time passes.
    gated->wait_entered();
    runtime->clock.advance(kPatchImportLimit - std::chrono::seconds(1));
    runtime->clock.advance(std::chrono::seconds(1));
    // The gate is still closed here, so the answer must come from the time limit and cannot depend
    // on the import finishing.
    auto got = runtime->wait(answer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->error(), RuntimeError::command_refused("patch import timed out; no workspace files were written"));
    // Released, the import finishes its first target and finds its token cancelled before the
    // second: nothing is stored.
    gated->open();
    gated->wait_reads_done(1);
    // Nothing signals that a write did not happen, so the task gets a short stretch of real time
    // to make one. Too short a pause could miss a late write but could not fail a correct run.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(session_inputs("s1")));
    EXPECT_EQ(patch_command_read(repo / "a.txt"), "one\ntwo\n");
}

// The task alone: no store refuses before the patch is looked at; a cancel after the first target
// stops the import before the second.
TEST(PatchImportTask, ChecksRunInTheTasksOrder) {
    async::Runtime rt;
    quorvel::testing::ScratchDir scratch;
    quorvel::testing::write_text(scratch / "a.txt", "one\n");
    quorvel::testing::write_text(scratch / "b.txt", "one\n");
    PatchImportJob job;
    // Seven bytes, the NUL and "binary". This patch would be refused for its content as well, so
    // the message about the missing store shows which check comes first.
    job.patch = std::string("\0binary", 7);
    job.root = scratch.path();
    job.world = capabilities::tools::new_unfenced_world();
    job.gate = std::make_shared<const capabilities::shell::sensitive_path::SensitivePaths>(config::ProductDirs{});
    auto none = rt.block_on(run_patch_import(job));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "input artifacts are unavailable for this session");

    job.artifact_dir = scratch / "store";
    job.patch = kPatch + "--- a/b.txt\n+++ b/b.txt\n@@ -1 +1 @@\n-one\n+ONE\n";
    std::vector<std::string> seen;
    // The callback keeps its own copy of the token and cancels on the first progress line. That
    // line names a.txt, so the import is cancelled during its first target and no line for b.txt
    // may follow.
    job.progress = [&, token = job.cancel](std::string_view line) {
        seen.emplace_back(line);
        token.cancel();
    };
    auto cancelled = rt.block_on(run_patch_import(job));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), "cancelled before workspace commit");
    // The kind sets a cancelled import apart from one refused for its patch, without comparing
    // message text.
    EXPECT_EQ(cancelled.error().kind(), ErrorKind::cancelled);
    EXPECT_EQ(seen, std::vector<std::string>{"Preflighting patch target: a.txt"});
    // The store was configured this time, so the absent folder shows that cancelling came before
    // anything was saved.
    EXPECT_FALSE(fs::exists(scratch / "store" / "inputs"));
}

}  // namespace
}  // namespace quorvel::coding::runtime
