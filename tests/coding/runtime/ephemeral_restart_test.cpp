// A runtime without a stored session that starts its agent again after an undo or a conversation
// replacement: the parts it composes the new tree over carry the conversation as it now stands, not
// the one the runtime was started with.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/cancel.hpp"
#include "base/async/timeout.hpp"
#include "base/temp_dir.hpp"
#include "coding/on_harness/assembly_fixture.hpp"
#include "coding/runtime/runtime_handle.hpp"
#include "coding/runtime/start_fake_rows.hpp"
#include "coding/runtime/start_options.hpp"
#include "coding/runtime/undo_plan.hpp"
#include "coding/runtime/undo_records.hpp"
#include "plexus/context.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

// Checks which conversation a restarted agent receives when the runtime has no stored session. The
// fixture starts a scripted runtime on three turns and swaps in an assembly that records the
// messages handed to each composition instead of building a real tree. Each test then changes the
// conversation, by undo commands, by the handle's undo or by a replacement, and compares the last
// recorded history with the expected turns. Conversations come from one numbered generator, so a
// shorter one is an exact prefix of a longer one.
kernel::Message seed_message(kernel::Role role, std::string text) {
    kernel::Message message;
    message.role = role;
    message.text = std::move(text);
    return message;
}

// Each turn is a user message followed by an assistant message, numbered from 1. Three turns thus
// make six messages, and undoing the last one must give exactly seed_turns(2).
std::vector<kernel::Message> seed_turns(int turns) {
    std::vector<kernel::Message> messages;
    for (int turn = 1; turn <= turns; ++turn) {
        messages.push_back(seed_message(kernel::Role::User, "prompt " + std::to_string(turn)));
        messages.push_back(seed_message(kernel::Role::Assistant, "answer " + std::to_string(turn)));
    }
    return messages;
}

// Gives the mounted tree a base row that succeeds at once, so a restart can complete without real
// agent parts.
class SeedPlainRow final : public plexus::Plugin {
public:
    std::string_view id() const override { return "plain"; }
    std::string_view description() const override { return "does nothing"; }
    plexus::Async<Result<void>> mount(plexus::Context, const plexus::RowConfig&) override { co_return ok(); }
};

// Keeps the conversation each composition's parts hand the new tree's session row (which starts
// the agent from it; the assembly's own tests pin that); mounts a plain tree.
class SeedRecordingAssembly final : public on_harness::CodingHarnessAssembly {
public:
    Result<std::shared_ptr<on_harness::HostBindings>> assemble_coding_harness(const parts::RuntimeParts& parts,
                                                                              const RuntimeConfig&,
                                                                              const StartOptions&) override {
        const auto& held = parts.session.live_conversation;
        // The messages are copied, so later changes to the parts can't alter the record. A
        // composition without a live conversation is kept as nullopt, which stays distinct from an
        // empty conversation.
        histories.push_back(held ? std::optional(held->messages) : std::nullopt);
        // A null pointer is enough here, because mount_host_rows below ignores the bindings it is
        // given.
        return std::shared_ptr<on_harness::HostBindings>();
    }
    Result<plexus::App> mount_host_rows(std::shared_ptr<on_harness::HostBindings>, const on_harness::HostInterface&,
                                        std::shared_ptr<capabilities::provider::Provider>) override {
        // Both plugins have to be registered before the registry is moved into the context, whose
        // rows refer to them by id; "plain" is the id that SeedPlainRow returns.
        plexus::PluginRegistry registry;
        plexus::plugin::register_plugin(registry, std::make_shared<SeedPlainRow>());
        plexus::plugin::register_plugin(registry, std::make_shared<start_testing::StartUiHandleRow>());
        return plexus::context::new_root_context(std::move(registry), {{"base", "plain", {}, false},
                                                                       {"ui", "fake-ui-handle", {}, false}});
    }

    // Holds one element per composition, oldest first, so its size also counts how often the agent
    // was started through this assembly.
    std::vector<std::optional<std::vector<kernel::Message>>> histories;
};

// An ephemeral runtime resumed from a three-turn conversation, whose engine answers transcript
// requests with that conversation.
class EphemeralRestart : public ::testing::Test {
protected:
    // Sets everything up before the engine runs: the start is deferred, prepare fills the state,
    // the script's reaction is installed, and only then does start() run. A transcript request
    // made during the start therefore already finds its answer.
    void SetUp() override {
        assembly = std::make_shared<SeedRecordingAssembly>();
        auto start_options = std::make_shared<StartOptions>();
        start_options->provider_factory = [](const RuntimeConfig&) -> ProviderOutcome {
            capabilities::coding::BuiltProvider built;
            built.provider = on_harness::test::named_provider("seed-model");
            return built;
        };
        quorvel::testing::ScriptedRuntimeOptions scripted;
        scripted.deferred_start = true;
        scripted.prepare = [this, start_options](RuntimeState& state) {
            // The state's copy shares its cancellation with the fixture's member, which is how the
            // tests see that the runtime dropped the suggestion.
            state.suggestion_task = suggestion;
            config::ResolvedModel model;
            model.model = "seed-model";
            model.provider = "scripted";
            state.config.settings.model = model;
            state.config.settings.working_dir = scratch.path();
            state.provider = on_harness::test::named_provider("seed-model");
            state.harness_kit.options = start_options;
            state.harness_kit.assembly = assembly;
            capabilities::session::OpenedSession loaded;
            // The conversation the runtime was started with. It keeps three turns, so a restart
            // that fell back on it would fail the comparisons with one or two turns.
            loaded.session.snapshot.messages = seed_turns(3);
            state.parts->session.loaded_session = loaded;
        };
        runtime.emplace(std::move(scripted));
        runtime->script->react = [](const EngineCommand& command, quorvel::testing::EngineScript& script) {
            if (!std::holds_alternative<harness::frontend::Transcript>(command)) return;
            harness::frontend::TranscriptView view;
            // The reply stays at three turns even after an undo, so a shorter history in the
            // record can't have come from asking the engine again.
            view.messages = seed_turns(3);
            (void)script.push(harness::frontend::TranscriptSnapshot{std::move(view)});
        };
        runtime->start();
    }

    quorvel::testing_support::TempDir scratch;
    std::shared_ptr<SeedRecordingAssembly> assembly;
    // Declared after the scratch directory and the assembly, and so destroyed before them: the
    // runtime never outlives the working directory it was given.
    std::optional<quorvel::testing::ScriptedRuntime> runtime;
    // A next-prompt suggestion still running on the conversation before the change.
    async::CancelToken suggestion;
};

TEST_F(EphemeralRestart, AnUndoStartsTheNewAgentOnTheShortenedConversation) {
    auto snapshot = runtime->ask<SnapshotAnswer>([](auto reply) { return command::RequestSnapshot{0, std::move(reply)}; });
    ASSERT_TRUE(snapshot) << "no snapshot answer";
    // The outer value says whether an answer came at all, the inner one whether the request was
    // accepted. Both are checked before the snapshot is read.
    ASSERT_TRUE(*snapshot) << snapshot->error().display();
    const SnapshotAnswer& seen = **snapshot;
    ASSERT_NE(seen.session, nullptr);
    EXPECT_EQ(seen.session->messages, seed_turns(3));
    // With no target given, the plan takes back the last turn only: three turns become two.
    auto plan = plan_undo(*seen.session, std::nullopt);
    ASSERT_TRUE(plan);
    auto request = std::make_shared<const UndoCommitRequest>(UndoCommitRequest{*plan, seen.session, {}});
    // The commit names the revision of the snapshot and carries the same session the plan was made
    // from, so plan, session and revision belong together.
    auto undone = runtime->ask<Shared<UndoCommitAnswer>>(
        [&](auto reply) { return command::CommitUndo{0, seen.revision, request, std::move(reply)}; });
    ASSERT_TRUE(undone) << "no undo answer";
    ASSERT_TRUE(*undone) << undone->error().display();
    // The start in SetUp leaves no record, so a single entry is the restart after the undo.
    ASSERT_EQ(assembly->histories.size(), 1u) << "the agent was started again once";
    ASSERT_TRUE(assembly->histories.back().has_value());
    EXPECT_EQ(*assembly->histories.back(), seed_turns(2));
    EXPECT_TRUE(suggestion.is_cancelled()) << "the suggestion for the undone conversation is dropped";
}

// The handle's undo sends its commit the moment the snapshot answer arrives: the runtime takes it
// on the same pass and the restarted agent starts from the shortened conversation.
TEST_F(EphemeralRestart, TheHandlesUndoRestartsTheAgentInOneCall) {
    const RuntimeHandle handle = *runtime->handle;
    // Two layers again: the outer result fails when the time limit runs out, the inner one when
    // the undo itself is refused.
    auto undone = runtime->runtime.block_on(
        async::with_timeout(quorvel::testing::kRuntimeTestPatience, handle.undo(std::nullopt)));
    ASSERT_TRUE(undone) << undone.error().message();
    ASSERT_TRUE(*undone) << undone->error().display();
    EXPECT_EQ((**undone)->session->messages, seed_turns(2));
    ASSERT_EQ(assembly->histories.size(), 1u) << "the agent was started again once";
    ASSERT_TRUE(assembly->histories.back().has_value());
    EXPECT_EQ(*assembly->histories.back(), seed_turns(2));
}

TEST_F(EphemeralRestart, AReplacedConversationIsTheOneTheRestartedAgentStartsFrom) {
    // One turn is neither the starting conversation nor what a single undo would leave, so a match
    // can only come from the replacement.
    kernel::SessionSnapshot target;
    target.messages = seed_turns(1);
    auto replacement =
        std::make_shared<const ConversationReplacement>(ConversationReplacement{target, nullptr});
    auto answer = runtime->ask<RuntimeBinding>(
        [&](auto reply) { return command::ReplaceConversation{0, replacement, std::move(reply)}; });
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error().display();
    // Guards the back() below. Unlike the undo tests, this one leaves the number of restarts open
    // and checks only the last.
    ASSERT_FALSE(assembly->histories.empty());
    ASSERT_TRUE(assembly->histories.back().has_value());
    EXPECT_EQ(*assembly->histories.back(), seed_turns(1));
    EXPECT_TRUE(suggestion.is_cancelled()) << "the suggestion for the replaced conversation is dropped";
}

}  // namespace
}  // namespace quorvel::coding::runtime
