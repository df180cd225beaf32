// A launch against the scripted model server, in process: the real coding runtime with its file
// and shell tools, the session it binds on disk, and the session choices of a resume.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/open_session.hpp"
#include "capabilities/session/paths.hpp"
#include "cli/launch/headless_run.hpp"
#include "cli/launch/headless_sink.hpp"
#include "cli/launch/launch_runtime.hpp"
#include "dialect_script.hpp"
#include "support/scratch_tree.hpp"

namespace quorvel::cli {
namespace {

namespace ds = quorvel::testing::dialect_script;
namespace session = capabilities::session;

// Prepares launches in process, runs prompts against a scripted model server and checks what
// reached the model, the working directory and the session store. A test that runs a prompt first
// queues the server's answers, then adjusts the fixture's default request, prepares it and moves
// the result into the headless run. Session tests look into the same directory the launch derives
// from its settings, and use leases to see whether a session is still held. The last test only
// inspects the tool options and starts no runtime. The sink keeps output and errors apart under
// one mutex.
class LaunchCapture final : public HeadlessSink {
public:
    Result<void> out(std::string_view text) override {
        std::lock_guard lock(mutex_);
        out_.append(text);
        return {};
    }
    void err(std::string_view text) override {
        std::lock_guard lock(mutex_);
        err_.append(text);
    }
    std::string out_text() {
        std::lock_guard lock(mutex_);
        return out_;
    }

private:
    std::mutex mutex_;
    std::string out_;
    std::string err_;
};

class LaunchRuntimeTest : public ::testing::Test {
protected:
    // Without a session id this asks for a new session. `env` is a pointer to a fixture member, so
    // a test that replaces it must keep its own snapshot alive as long as the launch.
    LaunchRequest request() {
        LaunchRequest launch;
        launch.settings.product_dirs.user_data_dir = home_.path();
        launch.settings.working_dir = dir_.path();
        config::ResolvedModel model;
        model.provider = "openai";
        model.protocol = "openai";
        model.model = "m-test";
        model.base_url = server_.url("/v1");
        model.api_key = config::Secret("sk-launch-test");
        model.retry_max_attempts = 1;
        launch.settings.model = model;
        launch.settings.provider_type = "openai";
        launch.env = &env_;
        // A held session is copied by default; the test that wants the lease error turns this off.
        launch.fork_if_busy = true;
        return launch;
    }

    Result<PreparedLaunch> prepare(LaunchRequest launch) { return runtime_.block_on(prepare_launch_runtime(std::move(launch))); }

    // Consumes the prepared launch, so anything needed afterwards, such as the session id, has to
    // be copied out before the call.
    Result<HeadlessOutcome> run_prompt(PreparedLaunch prepared, LaunchCapture& sink) {
        HeadlessOptions options;
        options.jsonl = true;
        options.skip_permissions = true;
        return runtime_.block_on(run_headless_loop(std::move(prepared.runtime), "make the files", options, "openai",
                                                   "m-test", {}, &sink));
    }

    // The session's lease, taken as soon as nothing else holds it (within five seconds).
    Result<std::shared_ptr<session::SessionLease>> lease_when_free(const std::string& id) const {
        auto lease = session::acquire_lease(sessions_dir(), id);
        // 250 rounds of 20 ms make up the five seconds. If the lease never comes free, the caller
        // gets the error of the last attempt.
        for (int i = 0; i < 250 && !lease; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            lease = session::acquire_lease(sessions_dir(), id);
        }
        return lease;
    }

    // Built from the same user data and working directories as request(), so it names the folder
    // the launch writes to.
    std::filesystem::path sessions_dir() const {
        config::ProductDirs dirs;
        dirs.user_data_dir = home_.path();
        return session::project_sessions_dir(dirs, dir_.path());
    }

    quorvel::testing::ScratchTree home_;
    quorvel::testing::ScratchTree dir_;
    EnvSnapshot env_ = EnvSnapshot::from_map({{"HOME", "/nonexistent"}, {"PATH", "/usr/bin:/bin"}});
    test_peers::ScriptedModelServer server_;
    // Last member, so it is destroyed before the server, the snapshot and the scratch directories
    // that its tasks may still use.
    async::Runtime runtime_;
};

TEST_F(LaunchRuntimeTest, ANewSessionRunsTheToolsAndIsStored) {
    // One answer is queued per model request: two tool calls, then the text that ends the turn.
    // That is why three requests are expected below.
    server_.push(ds::tool_call(ds::Dialect::chat, "call_w", "write_file",
                               R"({"file_path":"hello.txt","content":"hi there\n"})"));
    server_.push(ds::tool_call(ds::Dialect::chat, "call_b", "bash", R"({"command":"pwd > where.txt"})"));
    server_.push(ds::answer(ds::Dialect::chat, "Done."));

    auto prepared = prepare(request());
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    ASSERT_TRUE(prepared->session_id);
    EXPECT_FALSE(prepared->forked);
    // Copied because the next step moves the prepared launch away.
    const std::string id = *prepared->session_id;
    LaunchCapture sink;
    auto outcome = run_prompt(std::move(*prepared), sink);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->exit_code, 0) << sink.out_text();

    // The tool call gave a relative path, so finding the file here shows that it was resolved
    // against the launch's working directory.
    std::ifstream hello(dir_ / "hello.txt");
    std::stringstream hello_text;
    hello_text << hello.rdbuf();
    EXPECT_EQ(hello_text.str(), "hi there\n");
    std::ifstream where(dir_ / "where.txt");
    std::string where_line;
    // getline drops the newline that pwd prints, which leaves the bare path for the comparison.
    std::getline(where, where_line);
    EXPECT_EQ(where_line, dir_.path().string());

    const auto requests = server_.requests();
    // The first request carries the prompt, the second follows write_file and the third follows
    // bash, so only the third can hold the result of call_b.
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-launch-test");
    EXPECT_NE(requests[2].body.find("call_b"), std::string::npos) << "the last request carries the shell result";

    auto stored = session::open_session(sessions_dir(), id);
    ASSERT_TRUE(stored) << stored.error().to_string();
    const auto& messages = stored->snapshot.messages;
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front().text, "make the files");
    std::size_t tool_results = 0;
    // Messages with a tool call id are tool results: one for call_w and one for call_b.
    for (const auto& message : messages) tool_results += message.tool_call_id ? 1 : 0;
    EXPECT_EQ(tool_results, 2U);
}

TEST_F(LaunchRuntimeTest, ResumingASessionChoosesByItsLease) {
    // One answer is enough, since the later launches in this test are only prepared and never run
    // a prompt.
    server_.push(ds::answer(ds::Dialect::chat, "first"));
    auto first = prepare(request());
    ASSERT_TRUE(first) << first.error().to_string();
    const std::string id = *first->session_id;
    LaunchCapture sink;
    ASSERT_TRUE(run_prompt(std::move(*first), sink));

    // The ended runtime's tree lets go of the session as its last tasks finish.
    ASSERT_TRUE(lease_when_free(id)) << "an ended runtime still holds its session";
    {
        // The lease taken in the check above was a temporary and is gone by now, so the session is
        // free to resume.
        SCOPED_TRACE("free once its runtime ended: resumed under its own id");
        LaunchRequest launch = request();
        launch.session_id = id;
        auto resumed = prepare(launch);
        ASSERT_TRUE(resumed) << resumed.error().to_string();
        EXPECT_EQ(resumed->session_id, id);
        EXPECT_FALSE(resumed->forked);
    }
    {
        SCOPED_TRACE("ephemeral: the id is ignored");
        LaunchRequest launch = request();
        launch.session_id = id;
        launch.ephemeral = true;
        auto ephemeral = prepare(launch);
        ASSERT_TRUE(ephemeral) << ephemeral.error().to_string();
        // Ephemeral wins over the given id: no session id comes back, neither the old one nor a
        // new one.
        EXPECT_FALSE(ephemeral->session_id);
    }
    {
        SCOPED_TRACE("held elsewhere: the lease error, or a copy");
        // The resumed runtime above was dropped; it lets go of the session as it ends.
        auto held = lease_when_free(id);
        // `held` lives to the end of this block, so both launches below meet a busy session.
        ASSERT_TRUE(held) << "an ended runtime still holds its session";
        LaunchRequest refused = request();
        refused.session_id = id;
        refused.fork_if_busy = false;
        auto error = prepare(refused);
        ASSERT_FALSE(error);
        // The message has to name the session, so the user can tell which one is busy.
        EXPECT_NE(error.error().to_string().find(id), std::string::npos) << error.error().to_string();

        // Keeps the default fork_if_busy, the only difference from the refused request.
        LaunchRequest fork = request();
        fork.session_id = id;
        auto copied = prepare(fork);
        ASSERT_TRUE(copied) << copied.error().to_string();
        ASSERT_TRUE(copied->forked);
        // The pair holds the original id first and the id of the copy second. The launch goes on
        // under the copy's id, leaving the held session to its owner.
        EXPECT_EQ(copied->forked->first, id);
        EXPECT_NE(copied->forked->second, id);
        EXPECT_EQ(copied->session_id, copied->forked->second);
    }
}

TEST_F(LaunchRuntimeTest, NoToolsAndPromptOverridesReachTheModelRequest) {
    server_.push(ds::answer(ds::Dialect::chat, "plain"));
    LaunchRequest launch = request();
    launch.no_tools = true;
    launch.prompt_overrides.replace = "You are the replacement persona.";
    launch.prompt_overrides.append = "Appended rule 42.";
    auto prepared = prepare(std::move(launch));
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    LaunchCapture sink;
    auto outcome = run_prompt(std::move(*prepared), sink);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->exit_code, 0) << sink.out_text();
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1U);
    const auto body = nlohmann::json::parse(requests[0].body);
    // Both ways of offering no tools are accepted: leaving the field out or sending an empty list.
    EXPECT_TRUE(!body.contains("tools") || body.at("tools").empty()) << body.dump();
    // Searching the dumped first message works whether its content is a plain string or a list of
    // parts. Neither sentence contains characters that JSON would escape.
    const std::string system = body.at("messages").at(0).dump();
    EXPECT_NE(system.find("You are the replacement persona."), std::string::npos) << system;
    EXPECT_NE(system.find("Appended rule 42."), std::string::npos) << system;
}

TEST_F(LaunchRuntimeTest, TheEnvironmentSwitchesTheLaunchsTools) {
    struct Case {
        const char* todo;  // QUORVEL_TODO, or none
        bool todo_tool;
    };
    // Unset and "on" keep the tool; "off" and " FALSE " remove it, the latter showing that case
    // and surrounding blanks do not matter.
    for (const Case& c : {Case{nullptr, true}, Case{"off", false}, Case{" FALSE ", false}, Case{"on", true}}) {
        SCOPED_TRACE(c.todo ? c.todo : "(unset)");
        server_.push(ds::answer(ds::Dialect::chat, "plain"));
        EnvSnapshot::Map vars{{"HOME", "/nonexistent"}, {"PATH", "/usr/bin:/bin"}};
        // A null pointer leaves the variable out altogether, which is not the same as setting it
        // to an empty text.
        if (c.todo) vars["QUORVEL_TODO"] = c.todo;
        // Declared before `prepared` because the launch holds only a pointer to it, and locals are
        // destroyed in reverse order.
        const EnvSnapshot env = EnvSnapshot::from_map(vars);
        LaunchRequest launch = request();
        launch.env = &env;
        auto prepared = prepare(std::move(launch));
        ASSERT_TRUE(prepared) << prepared.error().to_string();
        LaunchCapture sink;
        ASSERT_TRUE(run_prompt(std::move(*prepared), sink));
        // The server is shared by the four cases and keeps earlier requests, so the last one
        // belongs to this case.
        const auto body = nlohmann::json::parse(server_.requests().back().body);
        std::set<std::string> names;
        for (const auto& tool : body.at("tools")) names.insert(tool.at("function").at("name").get<std::string>());
        EXPECT_EQ(names.contains("todowrite"), c.todo_tool);
        EXPECT_TRUE(names.contains("write_file") && names.contains("bash")) << "the other built-in tools stay";
    }
}

TEST_F(LaunchRuntimeTest, NoToolsLeavesOnlyTheSubagentSwitch) {
    // Calls the option function directly; request() only supplies settings, and no session or
    // model is involved.
    const auto options = launch_tool_options(request().settings, /*no_tools=*/true);
    EXPECT_FALSE(options.with_tools);
    EXPECT_FALSE(options.with_mcp);
    EXPECT_FALSE(options.with_web);
    EXPECT_FALSE(options.with_code_review);
    EXPECT_FALSE(options.with_request_user_input);
    EXPECT_TRUE(options.with_subagent);
    const auto full = launch_tool_options(request().settings, /*no_tools=*/false);
    EXPECT_TRUE(full.with_tools && full.with_mcp && full.with_web && full.with_request_user_input);
}

}  // namespace
}  // namespace quorvel::cli
