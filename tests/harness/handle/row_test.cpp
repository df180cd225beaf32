// The handle rows: configuration, the seams they fill, driving their agent through the handle,
// the front end's single run, and questions released when their agent stops or leaves.
#include "harness/handle/row.hpp"

#include <nlohmann/json.hpp>

#include "base/toml/document.hpp"
#include "handle_fixture.hpp"
#include "harness/detail/agent_access.hpp"
#include "harness/handle/handle_ui.hpp"
#include "harness/handle/tool_driver.hpp"
#include "harness/session_defaults.hpp"
#include "harness/ui.hpp"
#include "harness/user_questions.hpp"
#include "plexus/realm.hpp"
#include "plexus/scope.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;

// Each case mounts its row in a realm of its own, because the seams filled by one row make a
// second row in the same realm fail.
class HandleRowTest : public HandleFixture {
protected:
    void SetUp() override {
        HandleFixture::SetUp();
        // A skip in the base `SetUp` does not stop this function, so it has to be checked before
        // anything is mounted.
        if (!::testing::Test::IsSkipped()) start();
    }
    // Called from `SetUp` rather than a constructor, so a derived fixture's override takes effect
    // and can script other replies.
    virtual void start() { mount_loop({text_reply("hello from the handle's agent")}); }
    // Runs before the base fixture's members are destroyed, so `core` still exists while the
    // fibers are torn down.
    ~HandleRowTest() override {
        for (plexus::FiberId fiber : fibers) plexus::fiber::tear_down(core.fibers, fiber);
    }
    // A fresh realm below the root and a fiber of its own for one row.
    plexus::Context row_context() {
        fibers.push_back(plexus::fiber::spawn(core.fibers, "handle", "handle"));
        return plexus::realm::create_child(root).with_fiber(fibers.back());
    }
    Result<void> mount(const plexus::Context& ctx, bool approvals, plexus::RowConfig config = {}) {
        return rt.block_on(handle::handle_row::mount(ctx, std::move(config), approvals));
    }
    // Gives null both when the seam is empty and when it holds some other kind of driver, so a
    // null result does not tell the two apart.
    static std::shared_ptr<handle::HandleToolDriver> tool_driver(const plexus::Context& ctx) {
        return std::dynamic_pointer_cast<handle::HandleToolDriver>(
            plexus::service::lookup<seams::ToolDriverSeam>(ctx));
    }

    std::vector<plexus::FiberId> fibers;
};

TEST_F(HandleRowTest, TheAskTimeOutComesFromTheRowsTable) {
    // Built by hand because TOML text may not define a key twice, so the duplicate could not come
    // from parsing a document.
    toml::Value twice = toml::Value::make_inline_table();
    twice.insert("ask_timeout_secs", toml::Value::make_integer(1));
    twice.insert("ask_timeout_secs", toml::Value::make_integer(2));
    // An empty `seconds` means that the mount must fail, with an error that begins with `failure`.
    struct Case {
        const char* what;
        plexus::RowConfig config;
        std::optional<std::int64_t> seconds;
        std::string failure;
    };
    // 300 is the default both without a table and with a table that lacks the key, while an
    // explicit 0 is kept as 0 and not replaced by the default.
    const Case cases[] = {
        {"no table", {}, 300, ""},
        {"no limit", config_of("ask_timeout_secs = 0"), 0, ""},
        {"other keys are ignored", config_of("ask_timeout_secs = 7\nbanner = true"), 7, ""},
        {"missing key", config_of("banner = true"), 300, ""},
        {"key given twice", plexus::RowConfig(std::make_shared<const toml::Value>(twice)), std::nullopt,
         "bad config: duplicate field `ask_timeout_secs`"},
        {"wrong type", config_of("ask_timeout_secs = \"soon\""), std::nullopt, "bad config: "},
    };
    for (const Case& c : cases) {
        plexus::Context ctx = row_context();
        Result<void> mounted = mount(ctx, /*approvals=*/false, c.config);
        if (c.seconds) {
            ASSERT_TRUE(mounted) << c.what << ": " << mounted.error().to_string();
            auto driver = tool_driver(ctx);
            ASSERT_TRUE(driver) << c.what;
            EXPECT_EQ(driver->shared()->ask_timeout.count(), *c.seconds) << c.what;
        } else {
            ASSERT_FALSE(mounted) << c.what;
            // `rfind` with position 0 can match just at the start, so this tests for a prefix. The
            // rest of the message, such as the details of a wrong type, is left open.
            EXPECT_EQ(mounted.error().to_string().rfind(c.failure, 0), 0u) << c.what << ": " << mounted.error().to_string();
            EXPECT_FALSE(tool_driver(ctx)) << "nothing is filled after a bad configuration";
        }
    }
}

TEST_F(HandleRowTest, BothRowsFillTheirSeamsAndOnlyOneHandleRowFitsARealm) {
    for (bool approvals : {true, false}) {
        plexus::Context ctx = row_context();
        ASSERT_TRUE(mount(ctx, approvals));
        auto ui = plexus::service::lookup<plexus::seams::UiSeam>(ctx);
        ASSERT_TRUE(ui);
        EXPECT_EQ(ui->describe(), "a driver on the other end of an AgentHandle");
        EXPECT_TRUE(plexus::service_mounted_by_name(core, ctx.realm(), "user-questions"));
        EXPECT_EQ(plexus::service_mounted_by_name(core, ctx.realm(), "approval"), approvals);

        auto slot = plexus::service::lookup<handle::seams::AgentHandleSeam>(ctx);
        ASSERT_TRUE(slot);
        EXPECT_TRUE(handle::take(*slot));
        // Taking the handle empties the slot, so one driver at most can own the other end.
        EXPECT_FALSE(handle::take(*slot)) << "the handle is handed out once";

        auto driver = tool_driver(ctx);
        ASSERT_TRUE(driver);
        ASSERT_TRUE(agent::find_by_name(core, ctx.realm(), driver->agent())) << "the row created its agent";
        EXPECT_TRUE(driver->output_sink(driver->agent(), "call-1"));
        EXPECT_TRUE(driver->asker(driver->agent()));
        // The driver serves the agent its row created; for any other name it gives neither a sink
        // nor an asker.
        EXPECT_FALSE(driver->output_sink("someone else", "call-1"));
        EXPECT_FALSE(driver->asker("someone else"));

        for (bool second : {true, false}) {
            // The fiber is new but the realm is the same, so the refusal comes from the realm's
            // filled seams. Both kinds of row provide `user-questions`, so either kind collides
            // with either.
            Result<void> again = mount(ctx.with_fiber(plexus::fiber::spawn(core.fibers, "second", "second")), second);
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().to_string().rfind("service `user-questions` is already provided by ", 0), 0u)
                << again.error().to_string();
        }
    }
}

// Exists to occupy the `ui` seam; the test does not run it.
class OtherUi final : public plexus::Ui {
public:
    std::string describe() const override { return "another front end"; }
    async::Task<Result<void>> run(plexus::Context, std::optional<std::string>) override { co_return ok(); }
};

TEST_F(HandleRowTest, AFillRefusedAfterTheAgentWasCreatedTakesTheAgentAwayAgain) {
    struct Case {
        const char* seam;
        std::function<void(const plexus::Context&)> fill;
    };
    // These seams are filled after the row has created its agent, so a refusal there has something
    // to undo. An occupied `user-questions` seam would not show that.
    const Case cases[] = {
        {"tool-driver",
         [](const plexus::Context& ctx) {
             ASSERT_TRUE(plexus::service::fill<seams::ToolDriverSeam>(ctx, std::make_shared<ToolDriver>()));
         }},
        {"ui",
         [](const plexus::Context& ctx) {
             ASSERT_TRUE(plexus::service::fill<plexus::seams::UiSeam>(ctx, std::make_shared<OtherUi>()));
         }},
    };
    for (const Case& c : cases) {
        plexus::Context ctx = row_context();
        c.fill(ctx);
        // Counted after the seam is occupied and just before the mount, so a difference can come
        // from the mount alone.
        const std::size_t before = agent::registry_list(*registry).size();
        Result<void> mounted = mount(ctx, /*approvals=*/false);
        ASSERT_FALSE(mounted) << c.seam;
        EXPECT_EQ(mounted.error().to_string().rfind("service `" + std::string(c.seam) + "` is already provided by ", 0),
                  0u)
            << mounted.error().to_string();
        EXPECT_EQ(agent::registry_list(*registry).size(), before) << c.seam << ": no agent is left behind";
    }
}

// The arguments are taken by value because the spawned task outlives the statement that starts it.
// The shared promise lets the test wait for the result from outside the runtime.
async::Task<void> run_ui(std::shared_ptr<plexus::Ui> ui, plexus::Context ctx, std::optional<std::string> prompt,
                         std::shared_ptr<std::promise<Result<void>>> out) {
    auto running = ui->run(std::move(ctx), std::move(prompt));
    out->set_value(co_await std::move(running));
}

TEST_F(HandleRowTest, TheDriverRunsTheRowsAgentAndTheFrontEndRunsOnce) {
    plexus::Context ctx = row_context();
    ASSERT_TRUE(mount(ctx, /*approvals=*/false));
    auto slot = plexus::service::lookup<handle::seams::AgentHandleSeam>(ctx);
    driver = handle::take(*slot);
    ASSERT_TRUE(driver);
    auto ui = plexus::service::lookup<plexus::seams::UiSeam>(ctx);
    auto first = std::make_shared<std::promise<Result<void>>>();
    // Spawned rather than awaited: this run lasts until the driver lets go, near the end of the
    // test.
    rt.spawn(run_ui(ui, ctx, "hi", first));

    // The start-up prompt reaches the runner and starts a turn.
    ASSERT_TRUE(eventually([&] { return provider->seen().size() == 1; }));
    send(fe::with_run_id("t", fe::Transcript{}));
    EXPECT_EQ(take(1), Shown{"done:t"});
    fe::TranscriptView view;
    // Other events may come before the snapshot, so they are passed over until it arrives.
    for (;;) {
        auto event = next_raw();
        ASSERT_TRUE(event);
        if (auto* snapshot = std::get_if<fe::TranscriptSnapshot>(&*event)) {
            view = snapshot->transcript;
            break;
        }
    }
    ASSERT_FALSE(view.messages.empty());
    EXPECT_EQ(view.messages.back().text, "hello from the handle's agent");

    // Progress is sent under the call id given here, so the driver sees it as output of "call-7".
    auto tool_output = tool_driver(ctx)->call_parts(tool_driver(ctx)->agent(), "call-7");
    ASSERT_TRUE(tool_output);
    tool_output->progress("building");
    EXPECT_EQ(until_sync(), Shown{"output:call-7:building"});

    auto second = std::make_shared<std::promise<Result<void>>>();
    // The first run is still going on here. Blocking is possible because the second one is refused
    // at once instead of waiting for the driver.
    rt.block_on(run_ui(ui, ctx, std::nullopt, second));
    auto refused = second->get_future().get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "this front end can only be run once");

    AgentRef agent = agent::find_by_name(core, ctx.realm(), tool_driver(ctx)->agent());
    // The agent was looked up beforehand, so its message slot can still be examined after the run
    // has ended.
    driver.reset();  // the driver lets go: the front end's run ends, and with it the runner
    auto ended = first->get_future();
    // The guard turns a run that does not end into a failed test rather than a hanging one.
    ASSERT_EQ(ended.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(ended.get());
    // Polled, since the slot may be emptied a little after the run's result is delivered.
    EXPECT_TRUE(eventually([&] { return !*AgentAccess::message_slot(*agent).lock(); }));
    EXPECT_FALSE(tool_driver(ctx)->shared()->send(fe::TextDelta{"after the driver left"}));
}

// The row's agent starts from what `session-defaults` offers: its id and its seed events.
TEST_F(HandleRowTest, TheRowsAgentStartsFromTheSessionDefaults) {
    plexus::Context ctx = row_context();
    auto defaults = std::make_shared<plexus::SessionDefaults>();
    defaults->id = "defaults-session";
    defaults->seeds = {kernel::session::ev::TurnStart{1}, kernel::session::ev::UserMessage{1, "seeded", {}}};
    // The defaults have to be in place before the mount, because mounting is what creates the
    // agent and reads them.
    ASSERT_TRUE(plexus::service::fill<plexus::seams::SessionDefaultsSeam>(ctx, defaults));
    ASSERT_TRUE(mount(ctx, /*approvals=*/false));
    EXPECT_EQ(tool_driver(ctx)->agent(), "defaults-session");
    AgentRef agent = agent::find_by_name(core, ctx.realm(), "defaults-session");
    ASSERT_TRUE(agent);
    std::vector<LogRecord> log = session::log_events(*agent->session());
    // Exactly the two seeds, numbered from 1: creating the agent adds no records of its own to the
    // log.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].seq, 1u);
    EXPECT_EQ(std::get<kernel::session::ev::UserMessage>(log[1].event).text, "seeded");
}

// Asks in the context of the given agent, which ties the question to it. The promise gets
// `nullopt` when the question ends without an answer.
async::Task<void> ask_as(std::shared_ptr<handle::HandleShared> shared, plexus::Context ctx,
                         std::shared_ptr<std::promise<std::optional<nlohmann::json>>> out) {
    auto asking = shared->ask("request_user_input", nlohmann::json::object());
    out->set_value(co_await plexus::context::scope(std::move(ctx), std::move(asking)));
}

TEST_F(HandleRowTest, QuestionsOfAnAgentThatStopsOrLeavesStopWaiting) {
    plexus::Context ctx = row_context();
    // With no time limit, a question that ends here must have been released by the agent's stop or
    // removal.
    ASSERT_TRUE(mount(ctx, /*approvals=*/false, config_of("ask_timeout_secs = 0")));
    driver = handle::take(*plexus::service::lookup<handle::seams::AgentHandleSeam>(ctx));
    auto shared = tool_driver(ctx)->shared();
    // Agents of the row's own realm tree, whose changes the row hears about.
    auto agent_in_row = [&](std::string name) {
        AgentSpec spec;
        spec.session_id = std::move(name);
        auto created = create(std::move(spec), &ctx);
        EXPECT_TRUE(created);
        return created ? *created : nullptr;
    };
    auto stopping = agent_in_row("stopping");
    auto leaving = agent_in_row("leaving");
    ASSERT_TRUE(stopping && leaving);
    auto stopped_answer = std::make_shared<std::promise<std::optional<nlohmann::json>>>();
    auto left_answer = std::make_shared<std::promise<std::optional<nlohmann::json>>>();
    rt.spawn(ask_as(shared, stopping->context(), stopped_answer));
    // Reading the first request before the second question is started fixes the ids: 1 for the
    // stopping agent and 2 for the leaving one.
    EXPECT_EQ(take(1), Shown{"request:request_user_input:1"});
    rt.spawn(ask_as(shared, leaving->context(), left_answer));
    EXPECT_EQ(take(1), Shown{"request:request_user_input:2"});

    agent::set_status(*stopping, AgentStatus::Working);
    agent::set_status(*stopping, AgentStatus::Stopping);
    auto stopped = stopped_answer->get_future();
    ASSERT_EQ(stopped.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(stopped.get(), std::nullopt);
    auto left = left_answer->get_future();
    // A wait of zero seconds just looks at the current state, so "timeout" means that the question
    // is still open.
    EXPECT_EQ(left.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the other one still waits";

    agent::remove(*registry, leaving->id());
    ASSERT_EQ(left.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(left.get(), std::nullopt);
    // Question 2 went with its agent, so the answer is refused, and the failure carries the run id
    // "late" of the command that caused it.
    send(fe::with_run_id("late", fe::Answer{"yes", 2}));
    EXPECT_EQ(until_sync(), Shown{"failed:late:no pending question with that id"});
}

// A tool whose every call changes something, so the approval gate asks about it.
class WritingTool final : public kernel::AgentTool {
public:
    std::string name() const override { return "write"; }
    std::string description() const override { return "writes"; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    bool is_mutating(std::string_view) const override { return true; }
    std::string permission_key(std::string_view) const override { return "write"; }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        ++runs;
        co_return kernel::ToolResult{"", "written", {}, false};
    }
    // Atomic because the tool may run on a thread of the runtime while the test reads the count.
    std::atomic<int> runs{0};
};

// Unlike `ask_as`, this sets no agent context and goes through the service found in the seam, so
// it checks that the row's own service reaches the driver.
async::Task<void> ask_user(std::shared_ptr<plexus::UserQuestions> questions,
                           std::shared_ptr<std::promise<std::optional<std::string>>> out) {
    plexus::UserQuestion question;
    question.question = "which colour?";
    auto asking = questions->ask(std::move(question));
    out->set_value(co_await std::move(asking));
}

class HandleRowApprovalTest : public HandleRowTest {
protected:
    void start() override {
        // One tool call and one closing text for each of the two rounds: "w1" is used with
        // approvals and "w2" without.
        mount_loop({tool_reply("w1", "write", "{}"), text_reply("wrote"), tool_reply("w2", "write", "{}"),
                    text_reply("wrote")});
        add_tool(writer);
    }
    std::shared_ptr<WritingTool> writer = std::make_shared<WritingTool>();
};

TEST_F(HandleRowApprovalTest, OnlyUiHandleAsksTheDriverToApproveToolCalls) {
    for (bool approvals : {true, false}) {
        plexus::Context ctx = row_context();
        ASSERT_TRUE(mount(ctx, approvals));
        driver = handle::take(*plexus::service::lookup<handle::seams::AgentHandleSeam>(ctx));
        // The tool is shared by both rounds and its count keeps growing, so each round checks the
        // increase of one rather than a total.
        const int runs_before = writer->runs.load();
        send(fe::Prompt{"write it", {}});
        Shown requests;
        // The approval is answered from inside the predicate because the turn cannot finish before
        // the driver has decided. Waiting for the end first would block both sides.
        read_until([&](const fe::FrontEndEvent& e) {
            if (const auto* request = std::get_if<fe::Request>(&e)) {
                requests.push_back(request->kind);
                // `value` gives "" for a missing member instead of throwing, so a payload without
                // a tool name fails the check and the turn still goes on.
                EXPECT_EQ(request->payload.get().value("tool", ""), "write");
                send(fe::with_run_id("ok", fe::Answer{nlohmann::json{{"decision", "allow"}}, request->question_id}));
            }
            return turn_finished(e);
        });
        // Without approvals the list is empty, yet the count below still rises by one: the tool
        // then runs without being asked about.
        EXPECT_EQ(requests, approvals ? Shown{"approval"} : Shown{}) << (approvals ? "ui-handle" : "ui-handle-questions");
        EXPECT_EQ(writer->runs.load(), runs_before + 1);

        // Questions reach the driver under both rows.
        auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
        rt.spawn(ask_user(plexus::service::lookup<plexus::seams::UserQuestionsSeam>(ctx), answer));
        read_until([&](const fe::FrontEndEvent& e) {
            const auto* request = std::get_if<fe::Request>(&e);
            if (!request) return false;
            EXPECT_EQ(request->kind, "request_user_input");
            // An empty selection beside a text is accepted, and the text "blue" is the answer.
            nlohmann::json reply{{"declined", false}, {"selected", nlohmann::json::array()}, {"text", "blue"}};
            send(fe::Answer{std::move(reply), request->question_id});
            return true;
        });
        auto answered = answer->get_future();
        ASSERT_EQ(answered.wait_for(kHangGuard), std::future_status::ready);
        EXPECT_EQ(answered.get(), std::optional<std::string>("blue"));
        // Lets go of this round's handle before the next round mounts a new row and takes its own.
        driver.reset();
    }
}

}  // namespace
}  // namespace quorvel::harness
