// Replacing a running runtime's conversation through its command channel: a stored session in a
// scratch folder, a scripted engine as the running agent and a small composed tree as the next.
#include "coding/runtime/replace_conversation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "coding/parts/session_binding.hpp"
#include "coding/runtime/session_mutation.hpp"
#include "coding/runtime/session_mutation_split.hpp"
#include "coding/runtime/undo_plan.hpp"
#include "harness/agent.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "plexus/service.hpp"
#include "undo_fixture.hpp"

namespace quorvel::coding::runtime {
namespace {

using undo_testing::SessionBytes;
using undo_testing::UndoSession;
namespace cs = capabilities::session;
namespace fs = std::filesystem;

// Computes the plan only and returns its target; nothing is stored by this call. The `value()`
// access requires that the snapshot still holds a prompt that can be undone.
kernel::SessionSnapshot without_last_prompt(const kernel::SessionSnapshot& snapshot) {
    return plan_undo(snapshot, std::nullopt).value().target;
}

// Leaves `model_usage` empty, so when such a turn is removed its tokens land in the unattributed
// total unless the test fills in usage per model first.
cs::TurnStat turn_stat(std::uint64_t after_message, std::uint64_t turn, std::uint32_t tokens, bool placed = true) {
    cs::TurnStat stat;
    stat.after_message = after_message;
    stat.position_valid = placed;
    stat.turn_id = turn;
    stat.total_tokens = tokens;
    return stat;
}

// Looks through the commands the scripted engine recorded. A Close among them is the sign that the
// runtime stopped the running agent, as opposed to rewinding it in place.
bool engine_was_closed(const UndoSession& s) {
    for (const auto& command : s.runtime->script->commands()) {
        if (std::holds_alternative<harness::frontend::Close>(command)) return true;
    }
    return false;
}

TEST(ReplaceConversation, AStaleGenerationIsBusyAndTouchesNothing) {
    UndoSession s;
    s.runtime->start();
    // Taken after the start, so whatever the start itself writes cannot be mistaken for a change
    // made by the refused request.
    const SessionBytes before = s.bytes();
    // The runtime is at generation 0 and the request names 7. The mismatch has to be answered
    // before the engine gets a command or a file is opened for writing.
    auto answer = s.replace(without_last_prompt(s.stored()), nullptr, 7);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), RuntimeError::busy());
    EXPECT_EQ(s.bytes(), before);
    EXPECT_EQ(s.runtime->generation(), 0U);
    EXPECT_TRUE(s.runtime->script->commands().empty());
}

// No live agent is registered for the session here, so the replacement has to stop the engine,
// commit the shorter conversation to the files and compose an agent from them.
TEST(ReplaceConversation, TheSlowPathCommitsAndStartsTheAgentAgainOnTheShorterConversation) {
    UndoSession s;
    s.runtime->start();
    const kernel::SessionSnapshot stored = s.stored();
    const kernel::SessionSnapshot target = without_last_prompt(stored);
    // The second argument is the conversation the caller believes is stored. The commit compares
    // it with the files and goes ahead only when they agree.
    auto answer = s.replace(target, std::make_shared<const kernel::SessionSnapshot>(stored));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->generation, 1U);
    EXPECT_EQ(s.runtime->generation(), 1U);
    EXPECT_EQ(s.runtime->phase(), RuntimePhase::Idle);
    EXPECT_TRUE(engine_was_closed(s)) << "the scripted agent was stopped";
    // The scripted engine the session began with is not counted, so 1 stands for the agent
    // composed after the commit.
    EXPECT_EQ(s.assembly->compositions, 1);

    EXPECT_EQ(s.stored().messages, target.messages);
    const cs::SessionMeta meta = s.meta();
    // Three turns of two messages each lose the last turn: 6 messages become 4, and 3 turns become
    // 2.
    EXPECT_EQ(meta.message_count, 4U);
    EXPECT_EQ(meta.turn_count, 2U);
    ASSERT_EQ(meta.turn_stats.size(), 2U);
    EXPECT_EQ(meta.turn_stats[1].turn_id, 2U);
    // The usage of the removed turn is moved here, not dropped, so the session's totals still
    // include what that turn consumed.
    EXPECT_EQ(meta.detached_model_usage,
              (std::vector<cs::ModelUsageStat>{{"scripted", "undo-model", {30, 3, 1}}}));
    EXPECT_EQ(meta.detached_unattributed_tokens, 0U) << "turn 3's tokens are counted by model, not twice";
    std::vector<std::string> texts;
    for (const auto& entry : s.presentation().entries) texts.push_back(entry.text);
    // The entry anchored after the third turn goes with it, while the entry at the start and those
    // of the two kept turns stay in order.
    EXPECT_EQ(texts, (std::vector<std::string>{"welcome", "after one", "after two"}));

    // The conversation revision moved on with the replacement: an undo prepared against the old
    // one is refused.
    auto stale = s.commit(plan_undo(target, std::nullopt).value(), nullptr, 1, 0);
    // The call names generation 1, which is current, together with revision 0. The busy answer
    // therefore comes from the revision check and not from the generation check.
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), RuntimeError::busy());
}

TEST(ReplaceConversation, ARefusedCommitChangesNoFileAndBringsTheAgentBack) {
    // Each row spoils one precondition of the commit. `in_reply` is a fragment of the expected
    // error text, which shows that the refusal came from the intended check and not from some
    // other failure.
    struct Case {
        const char* name;
        bool legacy_owner;
        bool stale_expectation;
        std::string_view in_reply;
    };
    const Case cases[] = {
        {"legacy owner", true, false, "commit native runtime mutation"},
        {"conversation changed underneath", false, true, "canonical snapshot changed before undo commit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UndoSession s;
        // Set before the start and before the bytes are recorded, so the changed owner belongs to
        // the baseline that must survive.
        if (c.legacy_owner) s.set_owner(cs::StorageOwner::Legacy);
        s.runtime->start();
        const kernel::SessionSnapshot stored = s.stored();
        const SessionBytes before = s.bytes();
        // Modification times catch what the byte comparison cannot: a file rewritten with
        // identical content would still compare equal but carry a new time.
        const std::int64_t meta_time = undo_testing::mtime_ns(s.path("index"));
        const std::int64_t ui_time = undo_testing::mtime_ns(s.path("ui"));
        const std::int64_t log_time = undo_testing::mtime_ns(s.path("events"));
        auto expected = std::make_shared<kernel::SessionSnapshot>(stored);
        // The expectation now lacks the last message that the files hold, as if the conversation
        // had grown after the caller read it.
        if (c.stale_expectation) expected->messages.pop_back();

        auto answer = s.replace(without_last_prompt(stored), expected);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), RuntimeError::Kind::ReconfigureFailed);
        EXPECT_NE(answer.error().display().find(c.in_reply), std::string::npos) << answer.error().display();
        EXPECT_EQ(s.bytes(), before);
        EXPECT_EQ(undo_testing::mtime_ns(s.path("index")), meta_time);
        EXPECT_EQ(undo_testing::mtime_ns(s.path("ui")), ui_time);
        EXPECT_EQ(undo_testing::mtime_ns(s.path("events")), log_time);
        EXPECT_EQ(s.runtime->generation(), 0U);
        EXPECT_EQ(s.runtime->phase(), RuntimePhase::Idle);
        // The old agent is already stopped when the commit is refused, so one composition is
        // needed to get back to a working runtime on the unchanged conversation.
        EXPECT_EQ(s.assembly->compositions, 1) << "the agent was started again";
    }
}

// A crash mid-append leaves a torn final line, which the commit's append cuts off before writing
// its own: the rollback takes back exactly the appended events, whether the torn line was shorter
// or longer than them.
TEST(ReplaceConversation, ARollbackOverATornLogTailTakesBackOnlyTheAppendedEvents) {
    // The opening fragment `{"seq":` is 7 characters long, so 7 writes it bare and 4000 adds 3993
    // fillers. A value below 7 would make the unsigned subtraction wrap around.
    for (const std::size_t torn : {std::size_t{7}, std::size_t{4000}}) {
        SCOPED_TRACE(torn);
        UndoSession s;
        // The first composition fails and sets off the rollback; the second, on the restored
        // files, succeeds.
        s.assembly->failures = 1;
        s.runtime->start();
        const kernel::SessionSnapshot stored = s.stored();
        // Recorded before the torn tail is written. The later comparison thus expects the log
        // without the tail: a rollback to the file length seen before the commit would not match.
        const SessionBytes sound = s.bytes();
        {
            // No newline is written, which is what makes the line torn. The enclosing block closes
            // the stream, so the bytes are in the file before the replacement begins.
            std::ofstream log(s.path("events"), std::ios::binary | std::ios::app);
            log << "{\"seq\":" << std::string(torn - 7, 'x');
        }
        auto answer = s.replace(without_last_prompt(stored), std::make_shared<const kernel::SessionSnapshot>(stored));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), RuntimeError::reconfigure_failed("composition refused"));
        EXPECT_EQ(s.bytes().events, sound.events) << "no part of the appended rewind may stay";
        EXPECT_EQ(s.bytes().meta, sound.meta);
        EXPECT_EQ(s.stored().messages, stored.messages);
        EXPECT_EQ(s.runtime->phase(), RuntimePhase::Idle);
        EXPECT_EQ(s.assembly->compositions, 2) << "started again on the restored conversation";
    }
}

// The commit itself succeeds here and the composition after it fails, so the metadata, the
// presentation and the log all have to be taken back from an already committed state.
TEST(ReplaceConversation, AFailedStartRollsTheFilesBackByteForByte) {
    UndoSession s;
    s.assembly->failures = 1;
    s.runtime->start();
    const kernel::SessionSnapshot stored = s.stored();
    const SessionBytes before = s.bytes();
    auto answer = s.replace(without_last_prompt(stored), std::make_shared<const kernel::SessionSnapshot>(stored));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), RuntimeError::reconfigure_failed("composition refused"));
    EXPECT_EQ(s.bytes().meta, before.meta);
    EXPECT_EQ(s.bytes().ui, before.ui);
    EXPECT_EQ(s.bytes().events, before.events);
    EXPECT_EQ(s.stored().messages, stored.messages);
    // The generation advances only with a replacement that took hold. A caller still holding
    // generation 0 can go on using it after the failure.
    EXPECT_EQ(s.runtime->generation(), 0U);
    EXPECT_EQ(s.runtime->phase(), RuntimePhase::Idle);
    EXPECT_EQ(s.assembly->compositions, 2) << "started again on the restored conversation";
}

TEST(ReplaceConversation, AFailedRollbackStopsTheRuntimeAndSaysWhy) {
    UndoSession s;
    // Only the first failure is reached, because the failed rollback ends the attempt; the second
    // would refuse a restart if one were tried.
    s.assembly->failures = 2;
    // Another writer empties the log while the new agent is being composed: the rollback can no
    // longer cut it back.
    s.assembly->on_compose = [&s] { std::ofstream(s.path("events"), std::ios::trunc); };
    s.runtime->start();
    const kernel::SessionSnapshot stored = s.stored();
    auto answer = s.replace(without_last_prompt(stored), std::make_shared<const kernel::SessionSnapshot>(stored));
    ASSERT_FALSE(answer);
    const std::string text = answer.error().display();
    // Both causes must appear in one reply: the refused composition that started the rollback, and
    // the restore failure that followed it.
    EXPECT_NE(text.find("composition refused; snapshot restore failed: "), std::string::npos) << text;
    EXPECT_EQ(s.runtime->phase(), RuntimePhase::Stopped);
    EXPECT_EQ(s.assembly->compositions, 1) << "no agent is started on files that cannot be vouched for";
    bool told = false;
    // The caller's reply is not the only report. Whoever follows the transcript must also get a
    // notice, so the queued events are searched for one with the expected beginning.
    for (const LiveEvent& event : s.runtime->queued_events()) {
        const auto* transcript = std::get_if<live::Transcript>(&event);
        if (!transcript) continue;
        const auto* notice = std::get_if<harness::frontend::NoticeText>(transcript->event.get());
        if (notice && notice->text.starts_with("conversation restore persistence failed; runtime stopped: "
                                               "snapshot rollback persistence failed: "))
            told = true;
    }
    EXPECT_TRUE(told);
    // The answer has two layers. The outer one says that a stopped runtime still replied instead
    // of leaving the request hanging; the inner one carries the refusal.
    auto later = s.runtime->ask<SnapshotAnswer>(
        [](auto reply) { return command::RequestSnapshot{0, std::move(reply)}; });
    ASSERT_TRUE(later);
    ASSERT_FALSE(*later);
    EXPECT_EQ(later->error(), RuntimeError::unavailable());
}

TEST(ReplaceConversation, ALiveAgentWhoseLogCanFollowIsKeptRunning) {
    // The registry is placed in the root context of the app that is handed to the session, which
    // is how the runtime can find the agent created below.
    auto app = std::make_shared<plexus::App>(plexus::context::new_root_context({}, {}));
    auto agents = std::make_shared<harness::AgentRegistry>();
    ASSERT_TRUE(plexus::service::fill<harness::seams::Agents>(app->root_context(), agents));
    UndoSession s(undo_testing::UndoSessionOptions{true, true, app});
    harness::AgentSpec spec;
    spec.session_id = std::string(undo_testing::kUndoSessionId);
    // Seeding from the stored events under the same session id makes the agent's own log agree
    // with the files, so a rewind can simply be appended to it.
    spec.seeds = cs::load_event_state(s.dir(), undo_testing::kUndoSessionId).value();
    auto agent = s.runtime->runtime.block_on(harness::agent::create(std::move(spec), agents, app->root_context()));
    ASSERT_TRUE(agent) << agent.error().to_string();
    s.runtime->start();

    const kernel::SessionSnapshot stored = s.stored();
    const kernel::SessionSnapshot target = without_last_prompt(stored);
    auto answer = s.replace(target, std::make_shared<const kernel::SessionSnapshot>(stored));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->generation, 1U);
    EXPECT_EQ(s.runtime->phase(), RuntimePhase::Idle);
    EXPECT_TRUE(s.runtime->script->commands().empty()) << "the agent was neither stopped nor restarted";
    // Together with the empty command list this separates the fast path from the slow one, where a
    // Close and one composition are expected.
    EXPECT_EQ(s.assembly->compositions, 0);
    const auto log = harness::session::log_events(*(*agent)->session());
    ASSERT_FALSE(log.empty());
    // The live log is shortened by adding an event, not by cutting: a Rewound at its end makes the
    // derived conversation match the target's length.
    EXPECT_TRUE(std::holds_alternative<kernel::session::ev::Rewound>(log.back().event));
    EXPECT_EQ(harness::session::conversation(*(*agent)->session())->size(), target.messages.size());
    // The metadata has to follow on this path too, with the same counts as after a full restart.
    EXPECT_EQ(s.meta().turn_count, 2U);
    EXPECT_EQ(s.meta().message_count, 4U);
}

// The folder's entries are frozen (chattr +i), so the file commit fails after the log append.
class FrozenFolder {
public:
    // An immutable folder refuses new, renamed and removed entries, yet existing files in it can
    // still be appended to. Setting the flag needs privileges and a file system that supports it,
    // so a non-zero exit status leaves `frozen_` false and the tests skip.
    explicit FrozenFolder(fs::path dir) : dir_(std::move(dir)) {
        frozen_ = std::system(("chattr +i '" + dir_.string() + "' 2>/dev/null").c_str()) == 0;
    }
    // Covers a test that leaves early through an assertion. The guard is declared after the
    // session, so it is destroyed first and the folder can be deleted again.
    ~FrozenFolder() { thaw(); }
    // May be called repeatedly: the flag is cleared after the first call, so the destructor does
    // nothing once a test has thawed the folder itself.
    void thaw() {
        if (frozen_) (void)std::system(("chattr -i '" + dir_.string() + "'").c_str());
        frozen_ = false;
    }
    bool frozen() const { return frozen_; }

private:
    fs::path dir_;
    bool frozen_ = false;
};

TEST(NativeUndoCommit, EventsAppendedBeforeAFailedFileCommitAreCutBack) {
    UndoSession s;
    s.runtime->start();
    const kernel::SessionSnapshot stored = s.stored();
    const SessionBytes before = s.bytes();
    FrozenFolder frozen(s.dir());
    if (!frozen.frozen()) GTEST_SKIP() << "this file system cannot freeze a folder";
    auto answer = s.replace(without_last_prompt(stored), std::make_shared<const kernel::SessionSnapshot>(stored));
    frozen.thaw();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), RuntimeError::Kind::ReconfigureFailed);
    EXPECT_EQ(s.bytes(), before) << "the appended rewind went again with the failed commit";
    EXPECT_EQ(s.stored().messages, stored.messages);
    // Contrast with a failed rollback, which stops the runtime: here the log was cut back
    // successfully, so an agent can be started on the old conversation.
    EXPECT_EQ(s.runtime->phase(), RuntimePhase::Idle) << "what is stored is known: the runtime goes on";
}

// A rollback without a receipt writes the conversation forward; when its file commit (here the
// raised format version) fails after the append, the log is cut back like the commit's.
TEST(NativeUndoCommit, ARollbackWithoutReceiptCutsItsEventsBackAfterAFailedFileCommit) {
    UndoSession s;
    {
        // An index an older writer left, whose format version the next file commit raises.
        std::string index = undo_testing::file_bytes(s.path("index"));
        const std::string current = "\"format_version\": " + std::to_string(cs::kNativeFormatVersion);
        const std::size_t at = index.find(current);
        // The search depends on the exact spacing of the written index. Should that change, the
        // test stops here instead of passing an invalid position to `replace`.
        ASSERT_NE(at, std::string::npos) << index;
        index.replace(at, current.size(), "\"format_version\": " + std::to_string(cs::kNativeFormatVersion - 1));
        std::ofstream(s.path("index"), std::ios::binary | std::ios::trunc) << index;
    }
    const kernel::SessionSnapshot stored = s.stored();
    // Includes the lowered format version, so the failed commit must not leave the raised number
    // behind either.
    const SessionBytes before = s.bytes();
    parts::SessionBinding session;
    session.session_id = std::string(undo_testing::kUndoSessionId);
    session.session_store = std::make_shared<const parts::SessionStore>(parts::SessionStore{s.dir(), s.scratch.path(), {}});
    // The binding uses the lease the session fixture already holds. The runtime is not started in
    // this test; it only lends its clock and its executor to the direct call.
    session.event_session = s.lease;
    std::shared_ptr<const kernel::SessionSnapshot> memory;
    FrozenFolder frozen(s.dir());
    if (!frozen.frozen()) GTEST_SKIP() << "this file system cannot freeze a folder";
    auto roll_back = [&]() {
        // The conversation to restore comes first, then the one now stored. With `nullopt` in the
        // receipt's place there is no recorded log length to cut back to, so the rollback has to
        // append events of its own.
        return roll_back_session_mutation(MutationBinding{session, memory, s.runtime->clock}, without_last_prompt(stored),
                                          stored, std::nullopt);
    };
    const MutationRollback undone = s.runtime->runtime.block_on(roll_back());
    frozen.thaw();
    ASSERT_FALSE(undone);
    // An uncertain error would mean that the state of the files is unknown. Here the appended
    // events were removed again, so the failure is definite.
    EXPECT_FALSE(undone.error().uncertain) << undone.error().message;
    EXPECT_EQ(s.bytes(), before) << "the appended rewind stayed after the failed file commit";
    EXPECT_EQ(s.stored().messages, stored.messages);
}

// A rollback with a receipt whose file commit fails (a full disk) leaves the session as the
// commit wrote it, log and metadata together, never the old conversation under the new metadata.
TEST(NativeUndoCommit, ARollbackWhoseFileCommitFailsLeavesTheCommittedSessionWhole) {
    UndoSession s;
    const kernel::SessionSnapshot stored = s.stored();
    const kernel::SessionSnapshot target = without_last_prompt(stored);
    parts::SessionBinding session;
    session.session_id = std::string(undo_testing::kUndoSessionId);
    session.session_store = std::make_shared<const parts::SessionStore>(parts::SessionStore{s.dir(), s.scratch.path(), {}});
    session.event_session = s.lease;
    std::shared_ptr<const kernel::SessionSnapshot> memory;
    const MutationBinding binding{session, memory, s.runtime->clock};
    const MutationCommit committed =
        s.runtime->runtime.block_on(commit_session_mutation(binding, nullptr, target, nullptr));
    ASSERT_TRUE(committed) << committed.error().message;
    // A successful commit holds an optional receipt, hence the two checks and the double
    // dereference further down.
    ASSERT_TRUE(committed->has_value());
    // The receipt must record the log append, since otherwise the rollback would have nothing to
    // cut and the test would not exercise the order of log and file changes.
    ASSERT_TRUE((*committed)->appended_log_length);
    const SessionBytes after_commit = s.bytes();

    FrozenFolder frozen(s.dir());
    if (!frozen.frozen()) GTEST_SKIP() << "this file system cannot freeze a folder";
    const MutationRollback failed =
        s.runtime->runtime.block_on(roll_back_session_mutation(binding, stored, target, **committed));
    frozen.thaw();
    ASSERT_FALSE(failed);
    // Cutting the log before the file commit succeeded would leave 6 messages in the log beside
    // metadata that counts 4.
    EXPECT_EQ(s.bytes(), after_commit) << "the log was cut back under the committed metadata";
    EXPECT_EQ(s.stored().messages, target.messages);

    // The same receipt works a second time because the failed attempt left the files exactly as
    // the receipt describes them.
    const MutationRollback retried =
        s.runtime->runtime.block_on(roll_back_session_mutation(binding, stored, target, **committed));
    ASSERT_TRUE(retried) << retried.error().message;
    EXPECT_EQ(s.stored().messages, stored.messages);
}

// The statistics and presentation split on its own: usage merged into an existing detached
// entry comes off again, entries come back at their places or at the end.
TEST(NativeUndoCommit, ARollbackTakesBackExactlyWhatTheSplitMoved) {
    cs::SessionMeta meta;
    meta.message_count = 6;
    meta.turn_count = 3;
    meta.detached_model_usage = {{"p", "m", {5, 5, 5}}};
    meta.detached_unattributed_tokens = 7;
    cs::TurnStat first = turn_stat(2, 1, 10);
    cs::TurnStat second = turn_stat(4, 2, 20);
    // Turn 2 has usage per model, so its 20 tokens stay out of the unattributed total. One usage
    // entry meets an existing detached entry and the other is new, which covers both merging and
    // adding.
    second.model_usage = {{"p", "m", {1, 2, 3}}, {"q", "n", {4, 0, 0}}};
    cs::TurnStat third = turn_stat(6, 3, 30);
    cs::TurnStat unplaced = turn_stat(9, 9, 1, /*placed=*/false);
    meta.turn_stats = {first, second, third, unplaced};
    cs::PresentationFile presentation;
    // Deliberately not in turn order, so that restoring by position gives a different result from
    // sorting by anchor.
    presentation.entries = {{cs::DisplayAnchor::after_turn(2), cs::PresentationRole::User, "b"},
                            {cs::DisplayAnchor::at_start(), cs::PresentationRole::User, "start"},
                            {cs::DisplayAnchor::after_turn(1), cs::PresentationRole::User, "a"},
                            {cs::DisplayAnchor::after_turn(3), cs::PresentationRole::User, "c"}};
    const cs::SessionMeta meta_before = meta;
    const cs::PresentationFile presentation_before = presentation;

    // The former values are filled in by the caller before the split, because the split changes
    // `meta` in place and the restore later reads them from the receipt.
    SessionMutationReceipt receipt;
    receipt.turn_stats_before = meta.turn_stats;
    receipt.message_count_before = meta.message_count;
    receipt.turn_count_before = meta.turn_count;
    // Turn 1 is the only turn kept and 2 is the new message count. Turns 2 and 3 go, and the
    // record whose position is not valid is left alone.
    mutation::split_turn_stats(meta, std::set<std::uint64_t>{1}, 2, receipt);
    // Has to follow the statistics split: the kept ids are read from the already shortened `meta`,
    // and they decide which anchored entries stay.
    mutation::split_presentation(presentation, mutation::kept_turn_ids(meta), receipt);
    ASSERT_EQ(meta.turn_stats.size(), 2U) << "turn 1 and the record without a position stay";
    // For p/m, {5,5,5} plus {1,2,3} gives {6,7,8}. Only turn 3 lacks usage per model, so the
    // unattributed total is 7 + 30 = 37.
    EXPECT_EQ(meta.detached_model_usage,
              (std::vector<cs::ModelUsageStat>{{"p", "m", {6, 7, 8}}, {"q", "n", {4, 0, 0}}}));
    EXPECT_EQ(meta.detached_unattributed_tokens, 37U);
    ASSERT_EQ(receipt.removed_presentation.size(), 2U);
    // The indexes refer to the list before the removal. Putting b back at 0 and then c at 3 into
    // [start, a] rebuilds [b, start, a, c]; the ascending order matters.
    EXPECT_EQ(receipt.removed_presentation[0].former_index, 0U);
    EXPECT_EQ(receipt.removed_presentation[1].former_index, 3U);

    // Removed entries return to their former places.
    mutation::restore_split(meta, presentation, receipt);
    EXPECT_EQ(meta.turn_stats, meta_before.turn_stats);
    // Subtraction turns p/m back into {5,5,5} and q/n into zeros. The zero entry has to disappear,
    // since it did not exist before the split.
    EXPECT_EQ(meta.detached_model_usage, meta_before.detached_model_usage) << "the emptied entry is dropped";
    EXPECT_EQ(meta.detached_unattributed_tokens, 7U);
    EXPECT_EQ(presentation, presentation_before);

    // Detached totals that shrank meanwhile stop at zero.
    meta = meta_before;
    // The receipt still asks for 30 unattributed tokens and the usage of turn 2 to be taken off,
    // although neither is there any more. The total stays at 0 and no usage entry is created.
    meta.detached_unattributed_tokens = 0;
    meta.detached_model_usage.clear();
    mutation::restore_split(meta, presentation, receipt);
    EXPECT_EQ(meta.detached_unattributed_tokens, 0U);
    EXPECT_TRUE(meta.detached_model_usage.empty());
}

TEST(NativeUndoCommit, WithoutALogLayoutTurnsPastTheNewEndAreRemoved) {
    cs::SessionMeta meta;
    cs::TurnStat kept = turn_stat(4, 0, 1);
    cs::TurnStat gone = turn_stat(5, 0, 2);
    meta.turn_stats = {kept, gone};
    SessionMutationReceipt receipt;
    // Without a set of kept turn ids the position alone decides: a turn ending at message 4 still
    // fits a conversation of 4 messages, one ending at 5 does not. Both ids are 0, so they could
    // not tell the turns apart.
    mutation::split_turn_stats(meta, std::nullopt, 4, receipt);
    EXPECT_EQ(meta.turn_stats, std::vector<cs::TurnStat>{kept});
    EXPECT_EQ(receipt.removed_turn_stats, std::vector<cs::TurnStat>{gone});
    // Only the removed turn's 2 tokens are detached; the kept turn's single token stays in its own
    // record.
    EXPECT_EQ(meta.detached_unattributed_tokens, 2U);
}

}  // namespace
}  // namespace quorvel::coding::runtime
