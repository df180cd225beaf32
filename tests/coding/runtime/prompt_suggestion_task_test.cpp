// The next-prompt suggestion a runtime starts at a turn's end, through the handle over a scripted
// engine, with the side call going to the scripted model server.
#include "coding/runtime/prompt_suggestion_task.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "coding/next_prompt_suggestion/suggestion_records.hpp"
#include "coding/next_prompt_suggestion/suggestion_source.hpp"
#include "coding/runtime/control_request.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "harness/policy/policy_support.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;
namespace fe = harness::frontend;
namespace nps = next_prompt_suggestion;

// These are the values `live_event_tag` gives for the two events. `events_through` is told to
// collect up to such a tag, so they must stay in step with the event numbering.
constexpr std::uint8_t kSuggestionTurnEndedTag = 10;
constexpr std::uint8_t kSuggestionEventTag = 21;

kernel::Message suggestion_turn_message(kernel::Role role, std::string text) {
    kernel::Message message;
    message.role = role;
    message.text = std::move(text);
    return message;
}

const std::vector<kernel::Message> kFinishedConversation = {
    suggestion_turn_message(kernel::Role::User, "fix the flaky login test"),
    suggestion_turn_message(kernel::Role::Assistant, "Fixed: the test now waits for the session cookie.")};

// Hands out the server's model and remembers every session it was asked for.
class RecordingSuggestionSource final : public nps::SuggestionSource {
public:
    // The inner source asks for a provider through a callback; this one returns the same provider
    // each time.
    explicit RecordingSuggestionSource(capabilities::provider::ProviderPtr provider)
        : inner_([provider] { return provider; }) {}

    std::optional<nps::SuggestionWork> work_for(std::string_view session_id,
                                                const std::vector<kernel::Message>& conversation) override {
        // The session is noted before the inner source decides, so a request that yields no work
        // is still counted. The lock is there because the runtime may ask while the test reads
        // `asked`.
        std::lock_guard lock(mutex_);
        asked_.emplace_back(session_id);
        return inner_.work_for(session_id, conversation);
    }
    // Returns a copy made under the lock, so the caller can compare it while the runtime goes on.
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    nps::ModelSuggestionSource inner_;
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
};

// Cases fill this by position: `{false, true}` is the switch off with a bound session, `{true,
// false}` the switch on without one.
struct SuggestionSetup {
    bool switch_on = true;
    bool bound = true;
};

// A runtime whose turns the test ends, with the suggestion source over the scripted model server.
class SuggestionTurns {
public:
    // The order of these members matters. `source` is built from `server` and `env`, so they come
    // first, and `runtime` is last so that it is destroyed while the others still exist.
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    std::shared_ptr<RecordingSuggestionSource> source =
        std::make_shared<RecordingSuggestionSource>(harness::testing::chat_provider(server, env));
    // What the engine answers the turn's snapshot command with.
    std::shared_ptr<std::vector<kernel::Message>> conversation = std::make_shared<std::vector<kernel::Message>>();
    std::optional<ScriptedRuntime> runtime;

    // Set `source` and queue early server replies before calling this. `prepare` hands the current
    // `source` to the runtime, and a later change to the member would not reach it.
    void start(SuggestionSetup setup = {}) {
        ScriptedRuntimeOptions options;
        options.prepare = [this, setup](RuntimeState& state) {
            if (setup.bound) state.parts->session.session_id = "s-1";
            state.parts->prompt_suggestions->store(setup.switch_on);
            state.parts->suggestion_source = source;
        };
        runtime.emplace(std::move(options));
        // The script shares `conversation` by pointer and reads it when the snapshot is asked for,
        // so it reports what the latest `run_turn` stored. `turns` lives inside the lambda, which
        // is why that is `mutable`, and starts again at zero with each `start`: the first input
        // opens turn 1.
        runtime->script->react = [conversation = conversation, turns = 0](const EngineCommand& command,
                                                                           quorvel::testing::EngineScript& script) mutable {
            if (std::holds_alternative<fe::Prompt>(command) || std::holds_alternative<fe::NamedInput>(command)) {
                script.push(fe::TurnStarted{static_cast<std::uint64_t>(++turns)});
            } else if (std::holds_alternative<fe::Transcript>(command)) {
                fe::TranscriptSnapshot snapshot;
                snapshot.transcript.messages = *conversation;
                script.push(std::move(snapshot));
            }
        };
    }

    // One delivered turn that the engine ends with `stop` over `messages`; its published end.
    live::TurnEnded run_turn(std::vector<kernel::Message> messages, kernel::StopReason stop = kernel::StopReason::Stopped) {
        *conversation = std::move(messages);
        // Commands pile up over the turns of one runtime, so the wait below is for one more than
        // there were before. Without it the turn's end could be pushed before the engine had
        // received the input that starts the turn.
        const std::size_t before = runtime->script->commands().size();
        auto receipt = runtime->ask<DeliverReceipt>([&](auto reply) {
            return command::Deliver{runtime->generation(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, "go on", {}, std::move(reply)};
        });
        EXPECT_TRUE(receipt && *receipt);
        EXPECT_TRUE(runtime->wait_for_engine_commands(before + 1));
        runtime->script->push(fe::TurnFinished{stop, 1, std::nullopt});
        auto events = runtime->events_through(kSuggestionTurnEndedTag);
        // The collection can come back without the wanted event. That is recorded as a failure and
        // a default value returned, because `std::get` would throw on another event.
        if (events.empty() || live_event_tag(events.back()) != kSuggestionTurnEndedTag) {
            ADD_FAILURE() << "no turn end";
            return {};
        }
        return std::get<live::TurnEnded>(events.back());
    }

    // The next suggestion the front end gets, skipping other events; none when none comes.
    std::optional<live::PromptSuggestion> next_suggestion() {
        for (auto& event : runtime->events_through(kSuggestionEventTag)) {
            if (auto* suggestion = std::get_if<live::PromptSuggestion>(&event)) return *suggestion;
        }
        return std::nullopt;
    }

    // Reads the text of the first message in the request body. `at` throws for a request that was
    // not made, so the tests assert the number of requests first.
    std::string side_call_text(std::size_t request) const {
        const auto body = nlohmann::json::parse(server.requests().at(request).body);
        return body["messages"][0]["content"].get<std::string>();
    }
};

TEST(PromptSuggestion, ANormalTurnEndOffersTheModelsSuggestionForThatTurn) {
    SuggestionTurns t;
    // The reply is queued before the runtime starts, so it is in place whenever the side call goes
    // out after the turn ends.
    t.server.push(harness::testing::chat_text("now run the whole suite"));
    t.start();
    const live::TurnEnded ended = t.run_turn(kFinishedConversation);
    EXPECT_EQ(ended.code, 0);

    const auto suggestion = t.next_suggestion();
    ASSERT_TRUE(suggestion);
    EXPECT_EQ(suggestion->text, "now run the whole suite");
    EXPECT_TRUE(suggestion->items.empty());
    EXPECT_EQ(suggestion->generation, 0U);
    // Ties the suggestion to the turn just published; together with the generation this tells the
    // front end which turn it belongs to.
    EXPECT_EQ(suggestion->turn, ended.turn);

    EXPECT_EQ(t.source->asked(), std::vector<std::string>{"s-1"});
    ASSERT_EQ(t.server.requests().size(), 1U);
    // The expected prompt is rebuilt from the same messages by the same functions, so any message
    // lost or added on the way would show as a difference in the text.
    EXPECT_EQ(t.side_call_text(0), nps::suggestion_prompt(*nps::conversation_records(kFinishedConversation)))
        << "the records are of the conversation the turn ended with";
}

TEST(PromptSuggestion, NoJobIsAskedForUnlessATurnOfABoundSessionEndedNormallyWithTheSwitchOn) {
    SuggestionTurns t;
    struct Case {
        const char* name;
        SuggestionSetup setup;
        kernel::StopReason stop;
    };
    // Each row breaks one condition and keeps the others: two stop reasons other than `Stopped`,
    // then the switch, then the session binding.
    const Case cases[] = {
        {"turn ended by its time limit", {}, kernel::StopReason::Timeout},
        {"turn ended by the runaway fuse", {}, kernel::StopReason::RunawayFuse},
        {"switch off", {false, true}, kernel::StopReason::Stopped},
        {"no bound session", {true, false}, kernel::StopReason::Stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new source for each case keeps the list of asked sessions separate. It has to be
        // replaced before `start`, which passes it on.
        t.source = std::make_shared<RecordingSuggestionSource>(harness::testing::chat_provider(t.server, t.env));
        t.start(c.setup);
        (void)t.run_turn(kFinishedConversation, c.stop);
        EXPECT_TRUE(t.source->asked().empty());
        t.runtime.reset();
    }
    // The server is shared by all the cases, so this one check covers every one of them.
    EXPECT_TRUE(t.server.requests().empty());
}

TEST(PromptSuggestion, NoSideCallForAnUnfinishedReplyOrAnOverBudgetNewestEntry) {
    SuggestionTurns t;
    kernel::Message calling = suggestion_turn_message(kernel::Role::Assistant, "checking the logs");
    // A tool call attached to the last message marks the reply as unfinished, although it also has
    // text.
    calling.tool_calls = {{"c1", "bash", R"({"command":"cat app.log"})"}};
    struct Case {
        const char* name;
        std::vector<kernel::Message> messages;
    };
    const Case cases[] = {
        {"reply still calling a tool", {kFinishedConversation[0], calling}},
        // Every quote doubles once written as a record, so the newest entry alone is over budget.
        {"over-budget newest entry",
         {kFinishedConversation[0],
          suggestion_turn_message(kernel::Role::Assistant, std::string(nps::kMessageTextCap, '"'))}},
    };
    // One runtime serves both cases and the normal turn after them, so the counts at the end are
    // totals over three turns.
    t.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)t.run_turn(c.messages);
    }
    // A normal turn afterwards proves the task runs here, and that it made the only request.
    t.server.push(harness::testing::chat_text("commit the fix"));
    (void)t.run_turn(kFinishedConversation);
    const auto suggestion = t.next_suggestion();
    ASSERT_TRUE(suggestion);
    EXPECT_EQ(suggestion->text, "commit the fix");
    // The source was asked on all three turns, yet the server saw a single request. The first two
    // were therefore dropped for what the conversation held, not because of the switch or the
    // session.
    EXPECT_EQ(t.source->asked().size(), 3U);
    ASSERT_EQ(t.server.requests().size(), 1U);
    EXPECT_EQ(t.side_call_text(0), nps::suggestion_prompt(*nps::conversation_records(kFinishedConversation)));
}

// The side call is slow; before its answer is in, the person sends the next input (which ends the
// task) or the owner quiesces the runtime (which moves the generation on, so the answer is stale).
TEST(PromptSuggestion, ASuggestionOvertakenByTheNextInputOrAGenerationIsNeverPublished) {
    for (const bool next_input : {true, false}) {
        SCOPED_TRACE(next_input ? "next input" : "quiesced");
        SuggestionTurns t;
        auto slow = harness::testing::chat_text("run the tests");
        // Holding back the reply headers for 300 ms leaves time to overtake the call while it is
        // still open.
        slow.header_delay = std::chrono::milliseconds(300);
        t.server.push(slow);
        t.start();
        (void)t.run_turn(kFinishedConversation);
        // Waits until the server has really received the side call; acting earlier would test a
        // call that never started. The deadline keeps a missing call from hanging the test.
        const auto give_up = std::chrono::steady_clock::now() + quorvel::testing::kRuntimeTestPatience;
        while (t.server.requests().empty() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(t.server.requests().size(), 1U) << "the side call is under way";

        if (next_input) {
            auto receipt = t.runtime->ask<DeliverReceipt>([&](auto reply) {
                return command::Deliver{t.runtime->generation(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, "also check the logout test", {}, std::move(reply)};
            });
            ASSERT_TRUE(receipt && *receipt);
        } else {
            // The quiesce goes through the control channel, not as a command, and carries the
            // sending half of a one-shot. Waiting on the other half makes sure it has completed
            // before the generation is read, which has gone from 0 to 1.
            auto [done, fired] = async::make_oneshot<bool>();
            (void)t.runtime->front_end->control->try_send(ControlRequest{ControlKind::Quiesce, std::move(done), nullptr});
            auto quiesced = t.runtime->runtime.block_on(fired.recv_for(quorvel::testing::kRuntimeTestPatience));
            ASSERT_TRUE(quiesced && *quiesced);
            EXPECT_EQ(t.runtime->generation(), 1U);
        }
        // Long enough for the answer to arrive and be taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
        (void)t.runtime->ask<std::shared_ptr<RuntimeConfig>>(
            [](auto reply) { return command::CurrentConfig{0, std::move(reply)}; });
        // The 900 ms pause is three times the server's delay, and the `CurrentConfig` request
        // after it gives the runtime one more command to handle before the queue is read. A late
        // suggestion would be in the queue by now.
        for (const auto& event : t.runtime->queued_events())
            EXPECT_FALSE(std::holds_alternative<live::PromptSuggestion>(event))
                << std::get<live::PromptSuggestion>(event).text;
    }
}

TEST(PromptSuggestion, TheTicketBecomesGenerationRevisionAndTurn) {
    // The ticket's three numbers differ so that a swap would show: 4 becomes the generation, 9 the
    // revision and 12 the request.
    const SuggestionResult result = suggestion_result(nps::PromptSuggestion{"open a pull request", "s-1", {4, 9, 12}});
    EXPECT_EQ(result.text, "open a pull request");
    EXPECT_TRUE(result.items.empty());
    EXPECT_EQ(result.generation, 4U);
    EXPECT_EQ(result.revision, 9U);
    EXPECT_EQ(result.request, 12U);
}

}  // namespace
}  // namespace quorvel::coding::runtime
