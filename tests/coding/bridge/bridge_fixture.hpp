// A harness with the agent loop over the scripted model, where the bridge rows mount in the root realm.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "coding/host_rows/hook_registry.hpp"
#include "coding/host_rows/middleware_registry.hpp"
#include "harness/agent.hpp"
#include "harness/plugins/agent_loop.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "harness/toolbox.hpp"
#include "harness/scripted.hpp"
#include "kernel/hook.hpp"
#include "kernel/tool_middleware.hpp"
#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::bridge_testing {

using harness::testing::Script;

// Sets up an agent loop whose model replies from a script, so that tests can mount a bridge plugin
// and watch what reaches the hooks. BridgeFixture fills the root realm's services in SetUp; a test
// then calls start to build the driver, make to create an agent and send to run one turn.
// RecordingHook notes each hook call with its arguments and answers from its public fields. Its
// records are guarded by a mutex and read as copies, since the runtime is given two workers.
inline kernel::Message user_text(std::string text) {
    kernel::Message message;
    message.role = kernel::Role::User;
    message.text = std::move(text);
    return message;
}

// Records what the bridge calls, by slot name, and answers as the test sets it up.
class RecordingHook final : public kernel::Hook {
public:
    std::optional<std::string> start_note;  // appended to the session-start conversation
    // Returned for each prompt checked and not used up, so it stays in force until the test clears
    // it.
    std::optional<std::string> refusal;
    std::optional<std::string> reminder;  // appended by pre_request
    bool rewrite_request = false;          // pre_request replaces the history instead of appending
    // Replaces the request's own limit when set; otherwise the options pass through untouched.
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::string> checkpoint;
    // Taken from the front, one per before_finish call. Once the list is empty the hook gives no
    // answer, so a script needs one more reply for each entry.
    std::vector<std::string> follow_ups;  // answered by before_finish, one per final reply

    // Returns a copy made under the lock, so a test can walk through it while hooks go on
    // recording.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The arguments of the calls, kept apart from their names. The lists grow with each call,
    // while start, restored and finish hold the latest call's values.
    struct Seen {
        Conversation start;
        bool restored = false;
        std::vector<kernel::RoundContext> contexts;  // pre_request's
        std::vector<std::optional<std::uint32_t>> request_max_tokens;  // on_request's
        Conversation finish;  // the last before_finish conversation
        std::vector<kernel::RoundContext> end_contexts;
        std::vector<kernel::Message> replies;
        std::vector<std::string> errors;
    };
    Seen seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // The conversation is stored before start_note is appended, so seen().start shows what the
    // bridge passed in and not the hook's own addition.
    Async<void> on_start(Conversation& conversation, bool restored) override {
        // note takes the same mutex, which is not recursive, so it has to run before the lock
        // below is taken. The other methods keep this order.
        note("session_start");
        {
            std::lock_guard lock(mutex_);
            seen_.start = conversation;
            seen_.restored = restored;
        }
        if (start_note) conversation.push_back(user_text(*start_note));
        co_return;
    }
    Async<std::optional<std::string>> check_prompt(const std::string& prompt) override {
        // The prompt is part of the recorded name, so a test can check text and order in one
        // comparison.
        note("user_prompt_submit:" + prompt);
        co_return refusal;
    }
    Async<void> on_turn_start(const Conversation&) override {
        note("turn_start");
        co_return;
    }
    // A plain query that leaves no entry in calls(), unlike the asynchronous slots.
    std::optional<std::string> status() const override { return checkpoint; }
    Async<void> pre_request(Conversation& request, const kernel::RoundContext& round) override {
        note("pre_request");
        {
            std::lock_guard lock(mutex_);
            seen_.contexts.push_back(round);
        }
        // The history becomes six identical messages. With a reminder set as well, the reminder is
        // appended after them, giving seven.
        if (rewrite_request) request = Conversation(6, user_text("forget everything above"));
        if (reminder) request.push_back(user_text(*reminder));
        co_return;
    }
    Async<void> on_request_options(const Conversation&, kernel::ChatOptions& options,
                                   const kernel::RoundContext&) override {
        note("pre_request_options");
        if (max_tokens) options.max_tokens = max_tokens;
        co_return;
    }
    Async<void> on_request(const Conversation&, const std::vector<kernel::ToolDef>&, const kernel::ChatOptions& options,
                           const kernel::RoundContext&) override {
        note("on_request");
        std::lock_guard lock(mutex_);
        // An unset limit is stored as an empty entry, so the list has one element per request and
        // its positions match the rounds.
        seen_.request_max_tokens.push_back(options.max_tokens);
        co_return;
    }
    Async<void> on_reply(const kernel::Message& reply) override {
        note("on_response");
        std::lock_guard lock(mutex_);
        seen_.replies.push_back(reply);
        co_return;
    }
    Async<std::optional<std::string>> query(const Conversation& conversation) override {
        note("before_finish");
        std::optional<std::string> answer;
        // Held to the end of the method, so it also covers taking from follow_ups. No co_await
        // follows while it is held, so the coroutine cannot be suspended with the mutex locked.
        std::lock_guard lock(mutex_);
        seen_.finish = conversation;
        if (!follow_ups.empty()) {
            answer = follow_ups.front();
            follow_ups.erase(follow_ups.begin());
        }
        co_return answer;
    }
    Async<void> on_turn_end(const Conversation&, kernel::StopReason reason, const kernel::TurnState& turn) override {
        // The stop reason becomes part of the name, so the list of calls tells a normal end from
        // another kind.
        note("on_turn_end:" + std::string(kernel::stop_reason_name(reason)));
        std::lock_guard lock(mutex_);
        seen_.end_contexts.push_back(turn.round);
        co_return;
    }
    Async<void> on_notice(const std::string& notice) override {
        note("on_error");
        std::lock_guard lock(mutex_);
        seen_.errors.push_back(notice);
        co_return;
    }

private:
    // The single place that adds to calls_, which makes that list the order across all recorded
    // slots.
    void note(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    Seen seen_;
};

class BridgeFixture : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the members below go away while the runtime still
    // exists.
    async::Runtime rt{async::RuntimeOptions{2}};
    plexus::App app = plexus::context::new_root_context({}, {});
    // A reference into app, as root is a context obtained from it, so app has to be declared
    // before both.
    plexus::PlexusCore& core = *app.core;
    plexus::Context root = app.root_context();
    std::shared_ptr<harness::AgentRegistry> agents = std::make_shared<harness::AgentRegistry>();
    std::shared_ptr<harness::Toolbox> toolbox = std::make_shared<harness::Toolbox>(
        std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    std::shared_ptr<host_rows::HookRegistry> hooks = std::make_shared<host_rows::HookRegistry>();
    std::shared_ptr<host_rows::MiddlewareRegistry> middlewares = std::make_shared<host_rows::MiddlewareRegistry>();
    // Empty until start is called; send dereferences driver, so start must come first.
    std::shared_ptr<harness::testing::ScriptedProvider> provider;
    std::shared_ptr<harness::TurnDriver> driver;

    // Fills the agents, tools and prompt services and adds an echo tool. The model is left out
    // because its script differs from test to test.
    void SetUp() override {
        ASSERT_TRUE(plexus::service::fill<harness::seams::Agents>(root, agents));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        auto prompts = harness::seams::new_prompt_registry();
        harness::seams::set_prompt_fragment(*prompts, "persona", 1, "You are the test agent.");
        ASSERT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(root, prompts));
        ASSERT_TRUE(harness::seams::toolbox_insert(*toolbox, "test", harness::testing::echo_tool("echo")));
    }

    // The model service is filled before the driver is built on the same root. provider keeps the
    // concrete type, so a test can still ask the scripted model what it received.
    void start(std::vector<Script> scripts, harness::LoopRow row = {}) {
        provider = std::make_shared<harness::testing::ScriptedProvider>(std::move(scripts));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Llm>(root, std::make_shared<plexus::Provider>(provider)));
        // Set after the caller's row is taken, so a working directory passed in is overwritten.
        row.working_dir = "/work";
        driver = harness::agent_loop::build_driver(root, row);
    }

    Result<void> mount(const std::shared_ptr<plexus::Plugin>& row, const plexus::RowConfig& config) {
        // Blocks until mounting has finished, so the two references stay valid for the whole
        // coroutine.
        return rt.block_on(row->mount(root, config));
    }

    // A failed creation is recorded with its error and gives a null agent instead of ending the
    // test, so a caller that goes on to use the agent should check it first.
    harness::AgentRef make(std::string name, std::optional<std::string> parent = std::nullopt, bool resume = false) {
        harness::AgentSpec spec;
        spec.session_id = std::move(name);
        spec.parent_session_id = std::move(parent);
        spec.resume = resume;
        auto created = rt.block_on(harness::agent::create(std::move(spec), agents, root));
        EXPECT_TRUE(created) << (created ? "" : created.error().to_string());
        return created ? *created : nullptr;
    }

    harness::TurnOutcome send(const harness::AgentRef& agent, std::string text) {
        // The message is queued before the turn runs, so the turn finds it waiting. The call
        // returns once the whole turn is over.
        harness::agent::send(*agent, std::move(text));
        return rt.block_on(driver->run_turn(agent));
    }

    // Copies out the events of one type in log order and skips the rest. For example,
    // logged<E>(agent).size() counts how often E was logged.
    template <typename E>
    static std::vector<E> logged(const harness::AgentRef& agent) {
        std::vector<E> out;
        for (const harness::LogRecord& r : harness::session::log_events(*agent->session()))
            if (const auto* e = std::get_if<E>(&r.event)) out.push_back(*e);
        return out;
    }
};

}  // namespace quorvel::coding::bridge_testing
