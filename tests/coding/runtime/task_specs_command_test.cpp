// `/spec` through the runtime's handle: reads at any time, changes only while nothing runs, the
// agent the command goes to, the revision a change moves on, and the stop after unproven writes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "coding/runtime/json_answer.hpp"
#include "coding/runtime/task_specs_command.hpp"
#include "harness/agent.hpp"
#include "harness/seams.hpp"
#include "plexus/context.hpp"
#include "plexus/service.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;
namespace fe = harness::frontend;

// The fixture runs the command through a ScriptedRuntime bound to session s1 and to an app whose
// context holds an agent registry. SetUp creates no agent, so a test first calls make_agent for
// the sessions it needs, then sends commands with specs and checks the answer, the revision or the
// phase. The slots member shares the runtime's own write slots, which lets a test post a
// persistence failure that the runtime will find.
class TaskSpecs : public ::testing::Test {
protected:
    std::shared_ptr<plexus::App> app = std::make_shared<plexus::App>(plexus::context::new_root_context({}, {}));
    std::shared_ptr<harness::AgentRegistry> agents = std::make_shared<harness::AgentRegistry>();
    std::shared_ptr<session_store::SessionWriteSlots> slots;
    std::optional<ScriptedRuntime> runtime;

    void SetUp() override {
        // The context and the agents member share one registry, so an agent that make_agent adds
        // later can be found by a command.
        ASSERT_TRUE(plexus::service::fill<harness::seams::Agents>(app->root_context(), agents));
        ScriptedRuntimeOptions options;
        options.prepare = [this](RuntimeState& state) {
            state.app = app;
            state.parts->session.session_id = "s1";
            slots = state.parts->session.write_slots;
        };
        runtime.emplace(std::move(options));
        // Every snapshot command is answered with an empty conversation.
        runtime->script->react = [](const EngineCommand& command, quorvel::testing::EngineScript& script) {
            if (std::holds_alternative<fe::Transcript>(command)) script.push(fe::TranscriptSnapshot{});
        };
    }

    // Creation is asynchronous, so the helper blocks until it is done. With a parent the agent
    // becomes a member under that session instead of a top-level agent. A failed ASSERT leaves
    // just this helper, and the calling test carries on.
    void make_agent(std::string session, std::optional<std::string> parent = std::nullopt) {
        harness::AgentSpec spec;
        spec.session_id = std::move(session);
        spec.parent_session_id = std::move(parent);
        auto created = runtime->runtime.block_on(harness::agent::create(std::move(spec), agents, app->root_context()));
        ASSERT_TRUE(created) << created.error().to_string();
    }

    // Flattens two levels of failure into one: a reply that never came is returned as
    // RuntimeError::cancelled(), anything else as the runtime gave it. Without a generation the
    // runtime's current one is sent, so a test has to pass one on purpose to get a stale command.
    RuntimeAnswer<Shared<JsonAnswer>> specs(std::string arguments, std::string session = "s1",
                                            std::optional<std::uint64_t> generation = std::nullopt) {
        const std::uint64_t g = generation.value_or(runtime->generation());
        auto answer = runtime->ask<Shared<JsonAnswer>>([&](Reply<Shared<JsonAnswer>> reply) {
            return command::TaskSpecs{g, session, arguments, std::move(reply)};
        });
        if (!answer) return RuntimeError::cancelled();
        return std::move(*answer);
    }

    // Reads the revision by asking for a snapshot, which depends on the reaction set in SetUp:
    // without it the engine would leave the request open. Asking does not move the revision, so it
    // can be read before and after a change. A failed request gives 0 after failing the EXPECT.
    std::uint64_t revision() {
        auto answer = runtime->ask<SnapshotAnswer>([](auto reply) { return command::RequestSnapshot{0, std::move(reply)}; });
        EXPECT_TRUE(answer && *answer);
        return answer && *answer ? (*answer)->revision : 0;
    }

    // Waits for the receipt of the delivery and not for the end of the turn. The script pushes no
    // event that finishes it, so the turn stays open for the rest of the test.
    void start_turn() {
        auto receipt = runtime->ask<DeliverReceipt>([](auto reply) {
            return command::Deliver{0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    "work", {}, std::move(reply)};
        });
        ASSERT_TRUE(receipt && *receipt);
    }
};

TEST(TaskSpecsWords, OnlyTheExactFirstWordsPinAndUnpinAreChanges) {
    struct Case {
        const char* arguments;
        bool change;
    };
    // Leading blanks are skipped, a tab ends a word just as a space does, and the first word must
    // match in full and in lower case. The number plays no part: "pin" alone is a change, "pinned
    // 3" is not.
    const Case cases[] = {{"pin 3", true},   {"  unpin\t3", true}, {"pin", true},    {"Pin 3", false},
                          {"pinned 3", false}, {"", false},        {"   ", false},  {"list pin", false},
                          {"show 4", false}};
    for (const Case& c : cases) EXPECT_EQ(is_task_spec_change(c.arguments), c.change) << c.arguments;
}

TEST_F(TaskSpecs, ReadsPassDuringATurnWhileChangesAreBusyAndNeverReachThePlugin) {
    make_agent("s1");
    start_turn();
    auto listed = specs("list");
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_TRUE((*listed)->value->contains("items")) << (*listed)->value->dump();
    auto empty = specs("");
    ASSERT_TRUE(empty) << empty.error().display();
    // No arguments at all mean the same as "list".
    EXPECT_EQ((*empty)->value.get(), (*listed)->value.get());
    // The error is the runtime's own busy and not command_refused, the form in which the plugin's
    // refusals arrive.
    EXPECT_EQ(specs("pin 1").error(), RuntimeError::busy());
    // "Pin" is not a change here: it reaches the plugin, whose answer is its usage text.
    EXPECT_EQ(specs("Pin 1").error(),
              RuntimeError::command_refused("Usage: /spec [list [before]|show <seq>|pin <seq>|unpin <seq>]"));
}

TEST_F(TaskSpecs, ASuccessfulChangeMovesTheRevisionByOneAndARefusedOneLeavesIt) {
    make_agent("s1");
    const std::uint64_t before = revision();
    // Message 7 was never pinned here, yet unpinning it succeeds and still counts as a change.
    auto unpinned = specs("unpin 7");
    ASSERT_TRUE(unpinned) << unpinned.error().display();
    EXPECT_EQ((*unpinned)->value.get(), nlohmann::ordered_json::parse(R"({"seq":7,"pinned":false})"));
    EXPECT_EQ(revision(), before + 1);
    EXPECT_EQ(specs("pin 99").error(), RuntimeError::command_refused("Original message is missing or withdrawn"));
    // The refused pin leaves the revision where the unpin put it.
    EXPECT_EQ(revision(), before + 1);
}

TEST_F(TaskSpecs, TheAgentMustBeTheSessionsTopLevelOne) {
    make_agent("lead");
    make_agent("s1", "lead");  // a member carrying the session id is not the session's agent
    // An agent for s1 exists, but only under lead, so the answer is the same as for a session that
    // nobody has.
    EXPECT_EQ(specs("list", "s1").error(), RuntimeError::unavailable());
    EXPECT_EQ(specs("list", "nobody").error(), RuntimeError::unavailable());
    // The next generation is refused although lead is a valid agent. The same question under the
    // current generation passes below, so the generation alone made it busy.
    EXPECT_EQ(specs("list", "lead", runtime->generation() + 1).error(), RuntimeError::busy());
    EXPECT_TRUE(specs("list", "lead"));
}

TEST_F(TaskSpecs, AChangeThatFindsUnprovenWritesStopsTheRuntime) {
    make_agent("s1");
    // Posted before the command, so that the change itself meets the failure. The unpin would
    // otherwise be accepted, as in the test of a successful change.
    slots->failure.post("disk full");
    EXPECT_EQ(specs("unpin 3").error(),
              RuntimeError::reconfigure_failed(
                  "session persistence became uncertain while stopping the current agent; runtime stopped: disk full"));
    EXPECT_EQ(runtime->phase(), RuntimePhase::Stopped);
    EXPECT_EQ(runtime->script->command_numbers().back(), 8U);
    // After the stop even a read is refused, although reads pass while a turn is running.
    EXPECT_EQ(specs("list").error(), RuntimeError::unavailable());
}

TEST(TaskSpecsUnbound, NoSessionBindingOrRegistryIsUnavailable) {
    // Default options bind no app and no session id. The command carries the current generation,
    // so the refusal cannot come from a stale one.
    ScriptedRuntime runtime;
    auto answer = runtime.ask<Shared<JsonAnswer>>([&](Reply<Shared<JsonAnswer>> reply) {
        return command::TaskSpecs{runtime.generation(), "s1", "list", std::move(reply)};
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error(), RuntimeError::unavailable());
}

}  // namespace
}  // namespace quorvel::coding::runtime
