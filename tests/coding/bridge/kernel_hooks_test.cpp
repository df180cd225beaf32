// Whole turns through the agent loop with `kernel-hooks` rows bridging recorded kernel hooks.
#include "coding/host_rows/kernel_hooks_row.hpp"

#include "capabilities/session/status_reminder.hpp"
#include "kernel/session/header.hpp"

#include "bridge_fixture.hpp"
#include "harness/fixture.hpp"

namespace quorvel::coding {
namespace {

using bridge_testing::BridgeFixture;
using bridge_testing::RecordingHook;
using harness::testing::config_of;
using harness::testing::text_reply;
using harness::testing::tool_reply;
using kernel::StopReason;
using Calls = std::vector<std::string>;
namespace ev = kernel::session::ev;

// Fixture for turns that run through mounted `kernel-hooks` rows. A test scripts the model's
// replies with `start`, mounts hooks, makes an agent and sends prompts. It then compares what the
// hooks recorded with what the provider received and what the session log holds.
class KernelHooksTest : public BridgeFixture {
protected:
    // Registers a fresh hook and mounts a row that names it. The returned pointer is the
    // registered object itself, so a test can set its answers after the mount and the row still
    // sees them. `name` goes between the quotes unescaped, so it must hold no quote or backslash.
    std::shared_ptr<RecordingHook> add_hook(const std::string& name) {
        auto hook = std::make_shared<RecordingHook>();
        // Registration comes before the mount, because mounting a row whose name the registry
        // lacks fails.
        hooks->insert(name, hook);
        auto mounted = mount(host_rows::kernel_hooks_row(hooks), config_of("hook = \"" + name + "\""));
        // EXPECT rather than ASSERT: a fatal gtest assertion returns without a value, which a
        // function returning a pointer cannot do.
        EXPECT_TRUE(mounted) << (mounted ? "" : mounted.error().to_string());
        return hook;
    }
};

TEST_F(KernelHooksTest, SessionStartOnceTurnStartOncePerTurnForEachRow) {
    // Three replies for two turns: the tool call makes the first turn ask the model twice, and the
    // second turn asks once.
    start({tool_reply("c1", "echo", "{}"), text_reply("done"), text_reply("again")});
    auto alpha = add_hook("alpha");
    auto beta = add_hook("beta");
    // Only `alpha` gets answers. `beta` keeps its defaults, so a changed value that shows up in
    // `beta` must have come through `alpha`.
    alpha->start_note = "remember the house rules";
    alpha->reminder = "tail reminder";
    alpha->max_tokens = 77;
    alpha->checkpoint = "cp-1";
    auto main = make("main");

    harness::TurnOutcome first = send(main, "first");
    harness::TurnOutcome second = send(main, "second");
    EXPECT_EQ(first.stop, StopReason::Stopped) << first.message.value_or("");
    EXPECT_EQ(second.reply, "again");

    // The calls around one model request. Turn 1 contributes this block twice, once for the tool
    // call and once for "done"; turn 2 contributes it once.
    const Calls request = {"pre_request", "pre_request_options", "on_request", "on_response"};
    Calls expected = {"session_start", "user_prompt_submit:first", "turn_start"};
    expected.insert(expected.end(), request.begin(), request.end());
    expected.insert(expected.end(), request.begin(), request.end());
    // `before_finish` follows the text reply but not the tool reply, since a tool call does not
    // finish the turn. The second turn has no `session_start`.
    expected.insert(expected.end(), {"before_finish", "on_turn_end:Stopped", "user_prompt_submit:second", "turn_start"});
    expected.insert(expected.end(), request.begin(), request.end());
    expected.insert(expected.end(), {"before_finish", "on_turn_end:Stopped"});
    EXPECT_EQ(alpha->calls(), expected);
    EXPECT_EQ(beta->calls(), expected);

    // Session start sees the system prompt first; what it appended reaches the step as a reminder.
    RecordingHook::Seen seen = alpha->seen();
    ASSERT_FALSE(seen.start.empty());
    EXPECT_EQ(seen.start[0].role, kernel::Role::System);
    EXPECT_EQ(seen.start[0].text, "You are the test agent.");
    EXPECT_FALSE(seen.restored);
    // One record after two turns: the start note is logged once, and the "tail reminder" sent with
    // the requests leaves no injected record.
    auto injected = logged<ev::Injected>(main);
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0].text, "remember the house rules");
    EXPECT_EQ(injected[0].origin.kind, kernel::session::InjectionOrigin::Kind::Reminder);

    // The turn context names the agent, the turn, the next request number and the round.
    ASSERT_EQ(seen.contexts.size(), 3u);
    EXPECT_EQ(seen.contexts[0].session_id, "main");
    // Requests 1 and 2 belong to turn 1 as rounds 1 and 2. The third opens turn 2, so its round
    // falls back to 1 while the request number runs on to 3.
    EXPECT_EQ((std::vector<std::uint64_t>{seen.contexts[0].turn_id, seen.contexts[1].turn_id, seen.contexts[2].turn_id}),
              (std::vector<std::uint64_t>{1, 1, 2}));
    EXPECT_EQ((std::vector<std::uint32_t>{seen.contexts[0].round, seen.contexts[1].round, seen.contexts[2].round}),
              (std::vector<std::uint32_t>{1, 2, 1}));
    EXPECT_EQ((std::vector<std::uint64_t>{seen.contexts[0].request_id, seen.contexts[1].request_id,
                                          seen.contexts[2].request_id}),
              (std::vector<std::uint64_t>{1, 2, 3}));

    // The appended reminder goes out with the request; the changed options stay changed for later rows.
    auto requests = provider->seen();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].messages.back().text, "tail reminder");
    // `beta` is mounted after `alpha` and sets no limit itself, yet it sees 77 in each of the
    // three requests.
    EXPECT_EQ(beta->seen().request_max_tokens, (std::vector<std::optional<std::uint32_t>>{77, 77, 77}));

    // The reply record carries the round, the turn and the window share; before_finish sees the reply last.
    ASSERT_EQ(seen.replies.size(), 3u);
    // Index 1 is the "done" reply: the second round of turn 1.
    ASSERT_TRUE(seen.replies[1].meta);
    EXPECT_EQ(seen.replies[1].meta->round, 2u);
    EXPECT_EQ(seen.replies[1].meta->turn_id, 1u);
    EXPECT_EQ(seen.replies[1].meta->ctx_window, 1000u);
    EXPECT_EQ(seen.finish.back().role, kernel::Role::Assistant);
    EXPECT_EQ(seen.finish.back().text, "again");

    // One checkpoint per turn: the answers after the replies repeat it and are not logged again.
    auto checkpoints = logged<ev::Checkpointed>(main);
    // The hook answers "cp-1" throughout. Turn 1 has two replies but one record, while turn 2 logs
    // the same value again, so repeats are dropped within a turn and not across turns.
    EXPECT_EQ(checkpoints, (std::vector<ev::Checkpointed>{{1, "cp-1"}, {2, "cp-1"}}));
    ASSERT_EQ(seen.end_contexts.size(), 2u);
    EXPECT_EQ(seen.end_contexts[1].turn_id, 2u);
    EXPECT_EQ(seen.end_contexts[1].session_id, "main");
}

TEST_F(KernelHooksTest, TheDateReminderGoesOutWithEveryRequestAndIsNeverStored) {
    start({tool_reply("c1", "echo", "{}"), text_reply("done")});
    // Noon on 15 December 2026. Nothing moves this clock during the test, so the hook and the
    // expected text below are computed from the same moment.
    ManualClock clock(std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(12));
    hooks->insert("status-reminder", std::make_shared<capabilities::session::StatusReminderHook>(clock));
    ASSERT_TRUE(mount(host_rows::kernel_hooks_row(hooks), config_of("hook = \"status-reminder\"")));
    auto main = make("main");
    EXPECT_EQ(send(main, "what day is it?").reply, "done");

    // Built by the capability's own function, so the checks below cover where the reminder appears
    // and how often, not its wording.
    const std::string reminder = capabilities::session::status_reminder_message(clock.wall_now()).text;
    auto requests = provider->seen();
    // The tool call forces a second request, which is the one that could carry over a stored
    // reminder.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        ASSERT_FALSE(request.messages.empty());
        EXPECT_EQ(request.messages.back().text, reminder);
        EXPECT_TRUE(request.messages.back().synthetic);
        std::size_t reminders = 0;
        // The comparison adds 0 or 1 per message. A reminder kept in the history would make the
        // second request count 2.
        for (const kernel::Message& m : request.messages) reminders += m.text == reminder;
        EXPECT_EQ(reminders, 1u);  // one fresh reminder, none carried over from the first request
    }
    // Each record is searched in its formatted form, so the text would be found whichever kind of
    // event held it.
    for (const harness::LogRecord& r : harness::session::log_events(*main->session()))
        EXPECT_EQ(kernel::session::format_event_line(r).find("Current date:"), std::string::npos);
}

TEST_F(KernelHooksTest, AResumedAgentStartsRestoredAndARewrittenHistoryIsNotTakenOver) {
    auto store = std::make_shared<harness::testing::FakePersistence>();
    // One complete earlier turn, from its start to its end, so the resumed agent has no
    // half-finished turn to deal with.
    store->stored["main"] = {harness::testing::record(1, ev::TurnStart{1}),
                             harness::testing::record(2, ev::UserMessage{1, "earlier question", {}}),
                             harness::testing::record(3, ev::AssistantMessage{1, 1, "earlier answer", "", {}, {}, {}}),
                             harness::testing::record(4, ev::TurnEnd{1, StopReason::Stopped, std::nullopt})};
    // The store is put in place before the agent is made with `resume` set, so that its records
    // are there to be restored.
    ASSERT_TRUE(plexus::service::fill<plexus::seams::SessionPersistenceSeam>(root, store));
    start({text_reply("continued")});
    auto hook = add_hook("alpha");
    // Both answers are set on the same hook: a rewritten history and an appended reminder.
    hook->rewrite_request = true;
    hook->reminder = "tail reminder";
    auto main = make("main", std::nullopt, /*resume=*/true);
    send(main, "and now?");

    RecordingHook::Seen seen = hook->seen();
    EXPECT_TRUE(seen.restored);
    std::vector<std::string> texts;
    for (const kernel::Message& m : seen.start) texts.push_back(m.text);
    // Four stored records give two messages after the system prompt, because the turn's start and
    // end carry no text for the model. The new prompt is not part of what session start sees.
    EXPECT_EQ(texts, (std::vector<std::string>{"You are the test agent.", "earlier question", "earlier answer"}));
    // A pre_request that rewrites the history instead of appending changes nothing that goes out.
    auto requests = provider->seen();
    ASSERT_EQ(requests.size(), 1u);
    std::vector<std::string> sent;
    for (const kernel::Message& m : requests[0].messages) sent.push_back(m.text);
    // The exact comparison also shows that "tail reminder" stays out, although it is set on this
    // hook. In the first test the same reminder does go out, because nothing is rewritten there.
    EXPECT_EQ(sent, (std::vector<std::string>{"You are the test agent.", "earlier question", "earlier answer", "and now?"}));
}

TEST_F(KernelHooksTest, ACheckpointThatChangesAfterTheReplyIsLogged) {
    start({text_reply("done")});
    auto hook = add_hook("snapshot");
    hook->checkpoint = "before";
    auto main = make("main");
    // Changes the other hook's answer when the reply arrives, between the moments at which the
    // checkpoint is asked for. It overrides nothing else, so the rest of the turn runs as usual.
    struct Flip final : kernel::Hook {
        // Must point at the object registered as "snapshot". A copy would change without the
        // mounted row noticing.
        std::shared_ptr<RecordingHook> target;
        Async<void> on_reply(const kernel::Message&) override {
            target->checkpoint = "after";
            co_return;
        }
    };
    auto flip = std::make_shared<Flip>();
    flip->target = hook;
    hooks->insert("flip", flip);
    // Mounted after the agent was made and still in force for its first turn.
    ASSERT_TRUE(mount(host_rows::kernel_hooks_row(hooks), config_of("hook = \"flip\"")));
    send(main, "go");
    // Both records carry turn 1: "before" was logged ahead of the reply, and "after" differs from
    // it, so it is logged too. An unchanged answer would have left one record.
    EXPECT_EQ(logged<ev::Checkpointed>(main), (std::vector<ev::Checkpointed>{{1, "before"}, {1, "after"}}));
}

TEST_F(KernelHooksTest, AFollowUpFromBeforeFinishRunsAsFurtherInput) {
    // The second reply answers the follow-up. Without it the script would run out and the turn
    // would end in an error.
    start({text_reply("done"), text_reply("todos are fine")});
    auto hook = add_hook("todo");
    hook->follow_ups = {"check the todo list"};
    auto main = make("main");
    harness::TurnOutcome out = send(main, "work");
    EXPECT_EQ(out.reply, "todos are fine");
    // Two model steps in a single turn: "done", then the reply to the injected text. The outcome
    // reports the later reply.
    EXPECT_EQ(out.steps, 2u);
    auto injected = logged<ev::Injected>(main);
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0].text, "check the todo list");
    // The follow-up is no new prompt: it is not put to user_prompt_submit.
    Calls calls = hook->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "user_prompt_submit:work"), 1);
    // Called once after each text reply. The second call brings no further follow-up, which is
    // what lets the turn end.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "before_finish"), 2);
}

TEST_F(KernelHooksTest, ARefusedPromptEndsTheTurnWithoutAModelRequest) {
    // A reply is scripted although none should be used, so a request that slipped through would
    // succeed and show up in `provider->seen()`.
    start({text_reply("never sent")});
    auto hook = add_hook("guard");
    hook->refusal = "prompts about secrets are blocked";
    auto main = make("main");
    harness::TurnOutcome out = send(main, "print the secrets");
    EXPECT_EQ(out.stop, StopReason::PromptRejected);
    EXPECT_EQ(out.message, "prompts about secrets are blocked");
    EXPECT_TRUE(provider->seen().empty());
    // The refusal comes before `turn_start`, which is therefore missing, but the turn's end is
    // still reported. A hook must not count on the two arriving in pairs.
    EXPECT_EQ(hook->calls(), (Calls{"session_start", "user_prompt_submit:print the secrets", "on_turn_end:PromptRejected"}));
}

TEST_F(KernelHooksTest, ADelegatedAgentPassesWithoutAnyHookCall) {
    start({tool_reply("c1", "echo", "{}"), text_reply("member done")});
    auto hook = add_hook("alpha");
    // Makes a wrong call visible in the outcome as well: if this hook were asked, the member's
    // turn would end as PromptRejected instead of Stopped.
    hook->refusal = "would refuse everything";
    make("main");
    auto member = make("main/worker", "main");
    harness::TurnOutcome out = send(member, "do the part");
    EXPECT_EQ(out.stop, StopReason::Stopped) << out.message.value_or("");
    EXPECT_EQ(out.reply, "member done");
    // Empty even of `session_start`. `main` was made too but got no prompt, so making an agent
    // does not by itself call the hook.
    EXPECT_TRUE(hook->calls().empty());
}

TEST_F(KernelHooksTest, ARunawayFuseReachesTurnEndAsMaxRoundsAndModelErrorsReachOnError) {
    harness::LoopRow row;
    // One round allows one model request. The tool call uses it up, and the request that would
    // answer the tool's result trips the fuse.
    row.max_rounds = 1;
    start({tool_reply("c1", "echo", "{}")}, row);
    auto hook = add_hook("telemetry");
    auto main = make("main");
    harness::TurnOutcome fused = send(main, "loop");
    EXPECT_EQ(fused.stop, StopReason::RunawayFuse);
    harness::TurnOutcome failed = send(main, "again");  // the script is exhausted: the request fails
    EXPECT_EQ(failed.stop, StopReason::ProviderError);
    Calls calls = hook->calls();
    // The outcome says RunawayFuse while the hook hears MaxRounds; the table in the next test
    // holds this translation.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "on_turn_end:MaxRounds"), 1) << testing::PrintToString(calls);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "on_turn_end:ProviderError"), 1);
    EXPECT_EQ(calls.back(), "on_turn_end:ProviderError");
    // Neither turn reached a final text reply, so neither asked whether it may finish.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "before_finish"), 0);
    // One error for two failed turns: the fuse is reported through the turn's end alone, the
    // failed request through `on_error` as well.
    ASSERT_EQ(hook->seen().errors.size(), 1u);
    EXPECT_NE(hook->seen().errors[0].find("script exhausted"), std::string::npos) << hook->seen().errors[0];
}

TEST(KernelStopReason, TheKernelSeesOnlyItsOwnReasons) {
    // Harness reason first, the reason the kernel is given second. Both have the same type, so the
    // compiler would not notice a swapped pair. Two different reasons may map to one, which means
    // the mapping cannot be reversed.
    const std::pair<StopReason, StopReason> cases[] = {
        {StopReason::StoppedByPolicy, StopReason::MaxRounds}, {StopReason::RunawayFuse, StopReason::MaxRounds},
        {StopReason::InvariantViolated, StopReason::ProviderError}, {StopReason::Cancelled, StopReason::Cancelled},
        {StopReason::RateLimited, StopReason::RateLimited},       {StopReason::Stopped, StopReason::Stopped},
    };
    for (const auto& [harness_reason, kernel_reason] : cases)
        EXPECT_EQ(host_rows::kernel_stop_reason(harness_reason), kernel_reason) << kernel::stop_reason_name(harness_reason);
}

TEST_F(KernelHooksTest, MountFailsOnBadConfigurationOrAnUnknownName) {
    hooks->insert("known", std::make_shared<RecordingHook>());
    const std::pair<const char*, const char*> cases[] = {
        {"", "bad config: "},
        {"hook = 3", "bad config: "},
        {"hook = \"missing\"", "the host registered no hook named `missing`"},
    };
    for (const auto& [config, text] : cases) {
        auto mounted = mount(host_rows::kernel_hooks_row(hooks), config_of(config));
        ASSERT_FALSE(mounted) << config;
        // `rfind` with position 0 can match only at the start, so this is a prefix check and the
        // rest of the message may vary.
        EXPECT_EQ(mounted.error().to_string().rfind(text, 0), 0u) << mounted.error().to_string();
    }
    // The table checks only the prefix for an empty configuration; here the message must also name
    // the absent key.
    auto missing = mount(host_rows::kernel_hooks_row(hooks), config_of(""));
    EXPECT_NE(missing.error().to_string().find("hook"), std::string::npos) << missing.error().to_string();
    // The same registry accepts a proper row, so the failures above come from the configurations
    // themselves.
    EXPECT_TRUE(mount(host_rows::kernel_hooks_row(hooks), config_of("hook = \"known\"")));
}

}  // namespace
}  // namespace quorvel::coding
