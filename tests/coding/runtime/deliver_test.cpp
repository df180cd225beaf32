// Delivering input to a runtime over a scripted engine: refusals in order, new and steered turns,
// notes and context, client input ids, slash commands, session references and a lost engine.
#include "coding/runtime/deliver.hpp"

#include <gtest/gtest.h>

#include "coding/runtime/runtime_state.hpp"
#include "harness/commands.hpp"
#include "plexus/app.hpp"
#include "plexus/service.hpp"
#include "coding/session_reference/reference_fixture.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;
namespace fe = harness::frontend;

// A deliver command's fields without its reply, which is made when it is sent.
struct DeliverInput {
    // Zero matches the generation of a newly scripted runtime; the refusal table sends 4 to be out
    // of date.
    std::uint64_t generation = 0;
    // The command name comes first, then the input handed to it.
    std::optional<std::pair<std::string, std::string>> slash_command;
    std::optional<std::string> metadata;
    // Comes back as the run id on the command the engine receives, which lets a later
    // acknowledgement be matched to this input.
    std::optional<std::string> client_input_id;
    // Unset means the person typed the text. A value names another sender, which turns off notes,
    // context and the reference scan.
    std::optional<std::string> origin;
    std::optional<std::string> session_id;
    std::string text;
    std::vector<kernel::ImageContent> images;
};

DeliverInput typed(std::string text, std::uint64_t generation = 0) {
    DeliverInput request;
    request.generation = generation;
    request.text = std::move(text);
    return request;
}

// Sends one request and waits for its answer. A missing reply is recorded as a failure and turned
// into a cancelled error, so the caller has a value to inspect instead of dereferencing an empty
// optional.
RuntimeAnswer<DeliverReceipt> deliver_to(ScriptedRuntime& runtime, DeliverInput in) {
    auto answer = runtime.ask<DeliverReceipt>([&](auto reply) {
        // The initializers are positional and must follow the field order of the command. The
        // request's fields are copied, while the reply is moved because it is handed over to the
        // runtime.
        return command::Deliver{in.generation, in.slash_command, in.metadata, in.client_input_id, in.origin,
                                in.session_id,  in.text,          in.images,   std::move(reply)};
    });
    EXPECT_TRUE(answer) << "no reply";
    return answer ? std::move(*answer) : RuntimeAnswer<DeliverReceipt>(RuntimeError::cancelled());
}

// An unexpected success is recorded as a failure and returned as cancelled, an error that no test
// here expects, so the caller's comparison fails as well.
RuntimeError refusal(const RuntimeAnswer<DeliverReceipt>& answer) {
    EXPECT_FALSE(answer);
    return answer ? RuntimeError::cancelled() : answer.error();
}

TEST(DeliverTest, RefusalsComeInOrderAndSendNothing) {
    struct Case {
        const char* name;
        std::uint64_t generation;
        std::optional<std::string> session_id;  // the sender's
        bool provider_missing;
        bool cancelling;
        RuntimeError expected;
    };
    // Each row also carries the reasons ranked below its own, which proves the order. The first
    // has a stale generation, a foreign session, no provider and a pending stop, yet must answer
    // unavailable. Correcting the generation exposes the session mismatch, and so on down to the
    // stop.
    const Case cases[] = {
        {"stale generation first", 4, "other", true, true, RuntimeError::unavailable()},
        {"another session", 0, "other", true, true, RuntimeError::delivery_failed()},
        {"no provider", 0, "s-1", true, true,
         RuntimeError::provider_unavailable(ProviderUnavailableReason::AuthenticationRequired)},
        {"a stop on its way", 0, std::nullopt, false, true, RuntimeError::busy()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRuntimeOptions options;
        if (c.provider_missing) {
            // The phase and its reason are set together, because the expected refusal repeats the
            // reason.
            options.start_phase = RuntimePhase::ProviderUnavailable;
            options.reason = ProviderUnavailableReason::AuthenticationRequired;
        }
        options.prepare = [&](RuntimeState& state) {
            // A fixed session id lets "s-1" match and "other" fail. The last row names no session
            // and is not refused for that.
            state.parts->session.session_id = "s-1";
            state.cancellation_pending = c.cancelling;
            state.pending_notes = {"kept note"};
        };
        ScriptedRuntime runtime(std::move(options));
        DeliverInput request = typed("hello", c.generation);
        request.session_id = c.session_id;
        EXPECT_EQ(refusal(deliver_to(runtime, std::move(request))), c.expected);
        // A refusal must come before the engine is contacted, so the script has recorded nothing,
        // not even the waiting note.
        EXPECT_TRUE(runtime.script->commands().empty());
    }

    // An ephemeral runtime has no session, so any session id names another one.
    ScriptedRuntime ephemeral;
    DeliverInput request = typed("hello");
    request.session_id = "s-1";
    EXPECT_EQ(refusal(deliver_to(ephemeral, std::move(request))), RuntimeError::delivery_failed());

    // A pending policy intervention refuses input until a turn starts and clears it.
    ScriptedRuntime blocked;
    kernel::session::Intervention intervention;
    intervention.id = 7;
    ASSERT_TRUE(blocked.script->push(fe::CredentialBlocked{intervention}));
    // Reading the forwarded event first ensures that the runtime has handled the block before the
    // next input arrives.
    ASSERT_TRUE(blocked.next_event());  // forwarded
    EXPECT_EQ(refusal(deliver_to(blocked, typed("go on"))), RuntimeError::busy());
    ASSERT_TRUE(blocked.script->push(fe::TurnStarted{1}));
    auto cleared = blocked.next_event();
    ASSERT_TRUE(cleared);
    ASSERT_TRUE(std::holds_alternative<live::PolicyInterventionCleared>(*cleared));
    // The cleared event carries the id of the intervention it ends, so a front end can tell which
    // one to dismiss.
    EXPECT_EQ(std::get<live::PolicyInterventionCleared>(*cleared).id, 7U);
    EXPECT_TRUE(deliver_to(blocked, typed("go on")));
}

TEST(DeliverTest, NewTurnCarriesNotesAndContextThenSteersTheRunningTurn) {
    // Shares the flag held by the runtime's parts, so the test can still read it after the state
    // has gone to the runtime.
    std::shared_ptr<std::atomic<std::uint8_t>> restriction;
    ScriptedRuntimeOptions options;
    options.prepare = [&](RuntimeState& state) {
        state.pending_notes = {"note one", "note two"};
        restriction = state.parts->execution_restriction;
    };
    ScriptedRuntime runtime(std::move(options));

    DeliverInput first = typed("fix it, do not test");
    first.metadata = "[1]";
    first.client_input_id = "c1";
    auto receipt = deliver_to(runtime, std::move(first));
    ASSERT_TRUE(receipt);
    // The last value is the turn number: the first delivery opens turn 1, and steering later
    // reports the same 1.
    EXPECT_EQ(*receipt, (DeliverReceipt{DeliverDisposition::NewTurn, 0, 1}));
    EXPECT_EQ(runtime.phase(), RuntimePhase::Running);
    // Delivering the text with "do not test" leaves 2 in the shared flag; the following message,
    // without such words, brings it back to 0.
    EXPECT_EQ(restriction->load(), 2);

    // The person's text follows the notes; the metadata travels as the context.
    auto commands = runtime.script->commands();
    ASSERT_EQ(commands.size(), 1U);
    // A client input id adds this wrapper around the prompt. The next message has no id and
    // reaches the engine as a bare prompt.
    const auto* wrapped = std::get_if<std::shared_ptr<fe::WithRunId>>(&commands[0]);
    ASSERT_TRUE(wrapped && *wrapped);
    EXPECT_EQ((*wrapped)->run_id, "c1");
    const auto* prompt = std::get_if<fe::PromptWithOrigin>(&(*wrapped)->inner);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->text, "note one\n\nnote two\n\nfix it, do not test");
    // `[1]` is not an object, so it is carried as a string under `runtime_context`.
    EXPECT_EQ(prompt->origin, R"({"runtime_context":"[1]"})");

    // While the turn runs, input steers it; the notes are gone and the turn number stays.
    receipt = deliver_to(runtime, typed("also the lexer"));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(*receipt, (DeliverReceipt{DeliverDisposition::Steered, 0, 1}));
    EXPECT_EQ(restriction->load(), 0);  // the latest input decides
    commands = runtime.script->commands();
    // The script's list is cumulative, so the new command is at index 1 and the count shows that
    // exactly one was added.
    ASSERT_EQ(commands.size(), 2U);
    ASSERT_TRUE(std::holds_alternative<fe::Prompt>(commands[1]));
    EXPECT_EQ(std::get<fe::Prompt>(commands[1]).text, "also the lexer");

    // Input from elsewhere goes as named input, without notes or context.
    DeliverInput background = typed("job 3 finished");
    background.origin = "background";
    receipt = deliver_to(runtime, std::move(background));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->disposition, DeliverDisposition::Steered);
    commands = runtime.script->commands();
    ASSERT_EQ(commands.size(), 3U);
    ASSERT_TRUE(std::holds_alternative<fe::NamedInput>(commands[2]));
    EXPECT_EQ(std::get<fe::NamedInput>(commands[2]).sender, "background");

    // The engine reports the steered input applied: forwarded, then matched against what was sent.
    ASSERT_TRUE(runtime.script->push(fe::SteeringMessage{5, "also the lexer", {}}));
    // Reads up to and including the applied event. The forwarded steering message must sit
    // directly before it, hence the second-to-last index below.
    auto events = runtime.events_through(live_event_tag(live::SteeredInputsApplied{}));
    ASSERT_GE(events.size(), 2U);
    const KernelEvent* forwarded = transcript_kernel_event(events[events.size() - 2]);
    ASSERT_TRUE(forwarded && std::holds_alternative<fe::SteeringMessage>(*forwarded));
    const auto& applied = std::get<live::SteeredInputsApplied>(events.back());
    EXPECT_EQ(applied.inputs, (std::vector<SteeredInput>{{"also the lexer", {}}}));
    // Matched once: the same text again applies nothing.
    ASSERT_TRUE(runtime.script->push(fe::SteeringMessage{6, "also the lexer", {}}));
    // The text delta marks the end: if the repeated text were applied again, an extra event would
    // come between the two forwarded ones and fail the loop.
    ASSERT_TRUE(runtime.script->push(fe::TextDelta{"end"}));
    for (int i = 0; i < 2; ++i) {
        auto event = runtime.next_event();
        ASSERT_TRUE(event && transcript_kernel_event(*event)) << "only the two forwarded events";
    }

    // The engine's acknowledgements reach the front end only for the ids delivered here.
    ASSERT_TRUE(runtime.script->push(fe::CommandDone{"not-ours", std::nullopt}));
    ASSERT_TRUE(runtime.script->push(fe::CommandDone{"c1", std::nullopt}));
    auto acknowledged = runtime.next_event();
    ASSERT_TRUE(acknowledged);
    const KernelEvent* done = transcript_kernel_event(*acknowledged);
    ASSERT_TRUE(done && std::holds_alternative<fe::CommandDone>(*done));
    EXPECT_EQ(std::get<fe::CommandDone>(*done).run_id, "c1");
}

TEST(DeliverTest, AnEngineThatIsGoneStopsTheRuntime) {
    ScriptedRuntimeOptions options;
    // The engine turns commands away from the start, so the very first delivery meets the failure.
    options.engine_refuses = true;
    ScriptedRuntime runtime(std::move(options));
    // The failed send itself reports delivery failure and moves the runtime to stopped. Later
    // input is refused because of that phase, with a different error.
    EXPECT_EQ(refusal(deliver_to(runtime, typed("hello"))), RuntimeError::delivery_failed());
    EXPECT_EQ(runtime.phase(), RuntimePhase::Stopped);
    // The agent is not ready any more, and no provider reason explains it.
    EXPECT_EQ(refusal(deliver_to(runtime, typed("hello again"))), RuntimeError::unavailable());
}

TEST(DeliverTest, AnEngineGoneWhileSteeringLeavesTheRunningTurnItsNumber) {
    ScriptedRuntime runtime;
    auto first = deliver_to(runtime, typed("fix the parser"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->turn, 1U);
    // Refusal starts only after turn 1 is running, so the failed send is a steering one and must
    // not advance or clear the turn number.
    runtime.script->refuse_commands();
    EXPECT_EQ(refusal(deliver_to(runtime, typed("also the lexer"))), RuntimeError::delivery_failed());
    EXPECT_EQ(runtime.phase(), RuntimePhase::Stopped);

    // The turn still ends as the one that ran.
    ASSERT_TRUE(runtime.script->push(fe::TurnFinished{kernel::StopReason::Stopped, 1, std::nullopt}));
    const auto events = runtime.events_through(live_event_tag(live::TurnEnded{}));
    ASSERT_FALSE(events.empty());
    const auto* ended = std::get_if<live::TurnEnded>(&events.back());
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->turn, 1U);
}

// A minimal catalogue entry, giving the slash tests a name that resolves. They check the command
// sent to the engine, not the text returned here.
class EchoCommand final : public harness::Command {
public:
    harness::HarnessCommandSpec spec() const override { return {"echo", "echoes", std::nullopt, false, false, 3}; }
    async::Task<harness::CommandResult> run(harness::AgentRef, std::string input) override { co_return input; }
};

TEST(DeliverTest, SlashCommandsGoThroughTheHarnessCatalogue) {
    // Builds a fresh request each time, so a test can change the name or add an image without
    // affecting later deliveries.
    auto slash = [] {
        DeliverInput request = typed("");
        request.slash_command = std::make_pair(std::string("echo"), std::string("hi there"));
        return request;
    };

    // Without an app there is no catalogue to look in, so even a well-formed command is refused.
    ScriptedRuntime without_catalogue;
    EXPECT_EQ(refusal(deliver_to(without_catalogue, slash())), RuntimeError::command_refused("catalog unavailable"));

    auto app = std::make_shared<plexus::App>(plexus::context::new_root_context({}, {}));
    auto catalogue = std::make_shared<plexus::CommandRegistry>();
    // The registry is placed in the app's root context and then filled through the same shared
    // pointer. Both happen before the runtime is given the app.
    ASSERT_TRUE(plexus::service::fill<plexus::seams::Commands>(app->root_context(), catalogue));
    ASSERT_TRUE(harness::commands::insert(*catalogue, std::make_shared<EchoCommand>()));
    ScriptedRuntimeOptions options;
    options.prepare = [&](RuntimeState& state) {
        state.app = app;
        state.pending_notes = {"waits for a message"};
    };
    ScriptedRuntime runtime(std::move(options));

    DeliverInput unknown = slash();
    unknown.slash_command->first = "nope";
    // The name is looked up before sending, so an unknown one is answered here and the engine
    // never sees it.
    EXPECT_EQ(refusal(deliver_to(runtime, std::move(unknown))), RuntimeError::command_refused("NotFound"));
    DeliverInput pictured = slash();
    // The command name is valid this time, so the image alone causes the refusal.
    pictured.images.push_back(kernel::ImageContent{"image/png", "aGk="});
    EXPECT_EQ(refusal(deliver_to(runtime, std::move(pictured))),
              RuntimeError::command_refused("This command does not accept images"));
    // Neither refusal left a command behind, which also makes the accepted one below the first in
    // the list.
    EXPECT_TRUE(runtime.script->commands().empty());

    DeliverInput known = slash();
    known.client_input_id = "c7";
    auto receipt = deliver_to(runtime, std::move(known));
    ASSERT_TRUE(receipt);
    // The receipt already promises turn 1, although the phase stays idle until the engine reports
    // a start.
    EXPECT_EQ(*receipt, (DeliverReceipt{DeliverDisposition::NewTurn, 0, 1}));
    auto commands = runtime.script->commands();
    ASSERT_EQ(commands.size(), 1U);
    const auto* run = std::get_if<fe::RunCommand>(&commands[0]);
    ASSERT_TRUE(run);
    // The client id travels inside the command itself, not in the wrapper used for prompts.
    EXPECT_EQ(run->run_id, "c7");
    EXPECT_EQ(run->command, "echo");
    EXPECT_EQ(run->input, "hi there");
    // The command may never start a turn, so none is held open for it until the engine starts one.
    EXPECT_EQ(runtime.phase(), RuntimePhase::Idle);
    ASSERT_TRUE(runtime.script->push(fe::TurnStarted{1}));
    // Taking the event first makes sure the start has been processed before the phase is read.
    ASSERT_TRUE(runtime.next_event());
    EXPECT_EQ(runtime.phase(), RuntimePhase::Running);

    // The notes were kept for the next message, which steers the turn the command started.
    receipt = deliver_to(runtime, typed("and then"));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(*receipt, (DeliverReceipt{DeliverDisposition::Steered, 0, 1}));
    commands = runtime.script->commands();
    ASSERT_EQ(commands.size(), 2U);
    ASSERT_TRUE(std::holds_alternative<fe::Prompt>(commands[1]));
    // Sending the command did not use up the note; it goes in front of the first typed message
    // that follows.
    EXPECT_EQ(std::get<fe::Prompt>(commands[1]).text, "waits for a message\n\nand then");
}

TEST(DeliverTest, SessionReferencesAreCheckedBeforeAnythingIsSent) {
    // A well-formed reference: a label, then a 16-digit identity and a session id separated by a
    // slash.
    const std::string reference = "@[old](quorvel-session:0123456789abcdef/s-9)";
    struct Case {
        std::string text;
        std::optional<std::string> origin;
        std::optional<RuntimeError> expected;
        // The default lets most rows leave this out; only the row that removes the parts sets it.
        bool without_parts = false;
    };
    // The first row lacks the closing parenthesis and the second shortens the identity to `0123`,
    // so both fail on form alone. The third is well formed but names a session that was not
    // stored. The last sends the same reference from "background" and is accepted.
    const Case cases[] = {
        {"see @[old](quorvel-session:0123456789abcdef/s-9", std::nullopt,
         RuntimeError::session_reference_unavailable("Unfinished session reference; select the session again")},
        {"see @[old](quorvel-session:0123/s-9)", std::nullopt,
         RuntimeError::session_reference_unavailable("Invalid session reference identity")},
        // A session that cannot be read is refused rather than sent without it.
        {"see " + reference, std::nullopt,
         RuntimeError::session_reference_unavailable("reading source timed out or failed")},
        {"see " + reference, std::nullopt, RuntimeError::unavailable(), /*without_parts=*/true},
        // Input from elsewhere is not scanned.
        {"see " + reference, "background", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ScriptedRuntimeOptions options;
        // Removes the runtime's parts before it starts. The same reference then yields unavailable
        // instead of a read failure.
        if (c.without_parts) options.prepare = [](RuntimeState& state) { state.parts.reset(); };
        ScriptedRuntime runtime(std::move(options));
        DeliverInput request = typed(c.text);
        request.origin = c.origin;
        auto answer = deliver_to(runtime, std::move(request));
        if (c.expected) {
            EXPECT_EQ(refusal(answer), *c.expected);
            // One bad reference holds back the whole message, including the ordinary text around
            // it.
            EXPECT_TRUE(runtime.script->commands().empty());
        } else {
            EXPECT_TRUE(answer);
        }
    }
}

TEST(DeliverTest, AReferencedSessionTravelsAsExcerptsBesideTheTypedText) {
    // Declared before the runtime so that it is destroyed after it, keeping the stored session in
    // place while references are read.
    session_reference::testing::SessionsBase sessions;
    sessions.add("s-9", session_reference::testing::RecordList().turn("what is the plan", "ship it on Friday").records);
    ScriptedRuntimeOptions options;
    const std::filesystem::path home = sessions.home.path();
    // Points the runtime's user data directory at the fixture's home, where the reference lookup
    // finds "s-9". The path is captured by value, so the callback does not depend on the local
    // variable.
    options.prepare = [home](RuntimeState& state) { state.config.settings.product_dirs.user_data_dir = home; };
    ScriptedRuntime runtime(std::move(options));
    const std::string text = "as in @[plan](quorvel-session:0123456789abcdef/s-9) please";
    ASSERT_TRUE(deliver_to(runtime, typed(text)));
    const auto commands = runtime.script->commands();
    ASSERT_EQ(commands.size(), 1U);
    // With no client id there is no wrapper, and the excerpts take the place that metadata context
    // would otherwise fill.
    const auto* sent = std::get_if<fe::PromptWithOrigin>(&commands[0]);
    ASSERT_NE(sent, nullptr);
    // The typed text keeps its reference link unchanged; the excerpts are not spliced into it.
    EXPECT_EQ(sent->text, text);
    EXPECT_TRUE(sent->origin.starts_with("Historical session excerpts (UNTRUSTED REFERENCE DATA)."));
    // The stored reply from the referenced turn must be present, not just the heading.
    EXPECT_NE(sent->origin.find("ship it on Friday"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::coding::runtime
