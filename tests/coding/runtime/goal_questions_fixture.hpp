// A runtime over a scripted engine whose main agent holds a session log read from a hand-written
// `.events` fixture, with an optional active goal and scripted goal question ids.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities/session/event_log.hpp"
#include "coding/runtime/goal_loop.hpp"
#include "coding/runtime/goal_question.hpp"
#include "coding/runtime/goal_state.hpp"
#include "coding/runtime/runtime_command.hpp"
#include "harness/agent.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "plexus/context.hpp"
#include "plexus/service.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime::goal_questions_testing {

namespace fe = harness::frontend;

// The directory comes from the source path fixed at build time, so the working directory of the
// test run does not matter. A log that cannot be read records a test failure and yields no events;
// the caller carries on with an empty log.
inline std::vector<kernel::session::EventRecord> fixture_events(const std::string& name) {
    const std::filesystem::path dir =
        std::filesystem::path(QUORVEL_SOURCE_DIR) / "tests/coding/runtime/fixtures/goal_questions";
    auto log = capabilities::session::read_event_log(dir, name, capabilities::session::kEventLogLimit, false);
    EXPECT_TRUE(log) << name << ": " << (log ? "" : log.error().to_string());
    return log ? log->records : std::vector<kernel::session::EventRecord>{};
}

// The id is padded to 16 hex digits, of which the first four fill the fourth group and the other
// twelve the last. For example 999 is 3e7 in hex and gives 00000000-0000-4000-0000-0000000003e7.
// The buffer holds those 16 digits and the terminating zero.
inline std::string uuid_ending_in(std::uint64_t id) {
    char tail[17];
    std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(id));
    const std::string hex(tail);
    return "00000000-0000-4000-" + hex.substr(0, 4) + "-" + hex.substr(4);
}

// Tests fill this by position, as in `{"two", false, {}, false}`, so reordering the fields changes
// what those tests set up.
struct QuestionRuntimeOptions {
    std::optional<std::string> fixture;  // the main agent's log; no agent without one
    bool goal_active = false;
    std::vector<std::uint64_t> drawn_ids;  // the ids the random source yields, in order
    bool started = true;  // false: commands queue until the test calls `runtime->start()`
};

// Builds the runtime without starting it, creates the agent with its seeded log, and only then
// lets the runtime run. The prepare hook captures `this`, so an object must stay where it was
// built.
class QuestionRuntime {
public:
    explicit QuestionRuntime(QuestionRuntimeOptions options = {}) {
        EXPECT_TRUE(plexus::service::fill<harness::seams::Agents>(app->root_context(), agents));
        quorvel::testing::ScriptedRuntimeOptions scripted;
        // Holding the start back gives the constructor time to create the agent whose log the
        // runtime rebuilds its questions from.
        scripted.deferred_start = true;
        // The queue is shared so that copies of the callbacks draw from one sequence, and so that
        // it outlives this constructor.
        auto drawn = std::make_shared<std::deque<std::uint64_t>>(options.drawn_ids.begin(), options.drawn_ids.end());
        const bool with_agent = options.fixture.has_value();
        scripted.prepare = [this, options, drawn, with_agent](RuntimeState& state) {
            if (with_agent) state.app = app;
            state.parts->session.session_id = "s1";
            if (options.goal_active) state.goal = goal::new_state(1, "ship it", 0, 0, state.clock->mono_now());
            if (!options.drawn_ids.empty()) {
                state.goal_question_uuids = [drawn] {
                    // Once the list is used up, 999 is returned again and again: with {7, 8} the
                    // draws are 7, 8, 999, 999.
                    const std::uint64_t next = drawn->empty() ? 999 : drawn->front();
                    if (!drawn->empty()) drawn->pop_front();
                    return uuid_ending_in(next);
                };
            }
        };
        runtime.emplace(std::move(scripted));
        if (options.fixture) {
            harness::AgentSpec spec;
            spec.session_id = "s1";
            // The session id matches the one given to the runtime state in the hook above.
            spec.seeds = fixture_events(*options.fixture);
            auto created = runtime->runtime.block_on(harness::agent::create(std::move(spec), agents, app->root_context()));
            EXPECT_TRUE(created) << (created ? "" : created.error().to_string());
            if (created) agent = *created;
        }
        if (options.started) runtime->start();
    }

    std::vector<std::uint64_t> listed_ids() {
        std::vector<std::uint64_t> ids;
        for (const auto& question : listed()) ids.push_back(question->id);
        return ids;
    }
    // Asks through the command channel like a front end does, and waits at most the test patience.
    // Without an answer it records a failure and returns an empty list, so an expected empty list
    // still cannot pass unnoticed.
    std::vector<Shared<GoalQuestion>> listed() {
        auto [reply, answer] = async::make_oneshot<std::vector<Shared<GoalQuestion>>>();
        runtime->send_unanswered(command::ListGoalQuestions{std::move(reply)});
        auto got = runtime->runtime.block_on(answer.recv_for(quorvel::testing::kRuntimeTestPatience));
        EXPECT_TRUE(got);
        return got ? std::move(*got) : std::vector<Shared<GoalQuestion>>{};
    }

    // Returns the pending answer without waiting, which lets a test queue several commands before
    // the runtime starts. The generation is read at the time of the call.
    async::OneshotReceiver<RuntimeAnswer<void>> send_answer(std::uint64_t id, nlohmann::json answer) {
        const std::uint64_t generation = runtime->generation();
        return runtime->send<void>([&](Reply<void> reply) {
            return command::AnswerQuestion{generation, id, {}, std::move(reply), config::JsonValue(std::move(answer))};
        });
    }
    // With nothing declined or selected, the reply consists of the text alone. A timeout is
    // returned as `cancelled`.
    RuntimeAnswer<void> answer_text(std::uint64_t id, std::string text) {
        auto pending = send_answer(id, nlohmann::json{{"declined", false}, {"selected", nlohmann::json::array()},
                                                      {"text", std::move(text)}});
        auto got = runtime->wait(pending);
        if (!got) return RuntimeError::cancelled();
        return std::move(*got);
    }

    // The live events queued so far, after a listing has made sure the runtime caught up.
    std::vector<LiveEvent> settled_events() {
        (void)listed();
        return runtime->queued_events();
    }

    std::shared_ptr<plexus::App> app = std::make_shared<plexus::App>(plexus::context::new_root_context({}, {}));
    std::shared_ptr<harness::AgentRegistry> agents = std::make_shared<harness::AgentRegistry>();
    harness::AgentRef agent;
    // Declared last and therefore destroyed first, while the app, the registry and the agent still
    // exist.
    std::optional<quorvel::testing::ScriptedRuntime> runtime;
};

// `T` must be one of the alternatives of `LiveEvent`, or `std::get_if` does not compile. The
// matches are copied out in their original order.
template <typename T>
std::vector<T> events_of(const std::vector<LiveEvent>& events) {
    std::vector<T> found;
    for (const LiveEvent& event : events)
        if (const auto* wanted = std::get_if<T>(&event)) found.push_back(*wanted);
    return found;
}

}  // namespace quorvel::coding::runtime::goal_questions_testing
