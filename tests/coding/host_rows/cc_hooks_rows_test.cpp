// The hooks rows with real bash hooks that save their standard input through jq: what the
// PreToolUse answers do to a call, the question a hook asks, what PostToolUse does to a result,
// and whole turns (SessionStart once, a blocked prompt, the Stop hooks afterwards).
#include "coding/host_rows/cc_hooks_rows.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../gates/gate_fixture.hpp"
#include "capabilities/provider/openai_chat/chat_provider.hpp"
#include "harness/prompts.hpp"
#include "harness/wire_turn.hpp"
#include "peers/chat_sse.hpp"
#include "peers/scripted_model_server.hpp"

namespace quorvel::coding::cc_hooks_rows_test {

using namespace std::chrono_literals;
using cc_hooks::HookEvent;
using cc_hooks::HookSpec;

// Hook scripts in a scratch folder: each appends its input as a line of `saved/<name>.json` (so a
// missing file means the hook never ran), then runs its body.
class HookScripts {
public:
    // The tree is kept by reference, so it must outlive this object; the classes below have it
    // constructed before their `scripts` member. `saved` is made at once because the scripts' `>>`
    // can create a file but not its folder.
    explicit HookScripts(const quorvel::testing::ScratchTree& s) : s_(s) { s_.dir("saved"); }

    // For the name "a" this writes `hooks/a.sh`, which appends to `saved/a.json`. Both paths come
    // from the name alone, so two hooks in one tree need different names. `jq` runs first and uses
    // up standard input, so the body cannot read it. Since `jq` writes to the file, the hook's
    // output and exit code are those of the body.
    HookSpec hook(HookEvent event, const std::string& name, const std::string& body,
                  std::optional<std::string> matcher = std::nullopt) const {
        const std::filesystem::path script =
            s_.file("hooks/" + name + ".sh", "jq -c . >> '" + saved_path(name).string() + "'\n" + body + "\n");
        return HookSpec{event, std::move(matcher), "bash '" + script.string() + "'", 10s, std::nullopt};
    }
    HookSpec pre(const std::string& name, const std::string& body) const { return hook(HookEvent::PreToolUse, name, body); }
    HookSpec post(const std::string& name, const std::string& body) const {
        return hook(HookEvent::PostToolUse, name, body);
    }

    std::filesystem::path saved_path(const std::string& name) const { return s_ / ("saved/" + name + ".json"); }
    // True as soon as bash opens the file for appending, which is before `jq` has written to it.
    // For a hook in the background use `runs`, which needs a complete line.
    bool ran(const std::string& name) const { return std::filesystem::exists(saved_path(name)); }
    std::string saved(const std::string& name) const {
        std::ifstream in(saved_path(name));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Every line the hook saved, for hooks that run more than once.
    std::size_t runs(const std::string& name) const {
        // `jq -c` ends each input with one newline and escapes those inside strings, so the
        // newlines are the number of runs. A half-written line does not count, and a missing file
        // gives 0.
        const std::string text = saved(name);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

private:
    const quorvel::testing::ScratchTree& s_;
};

// Makes a hook body that prints the JSON. It stands in single quotes for bash, so the answer's
// texts must not contain an apostrophe.
std::string answer(const nlohmann::json& json) { return "echo '" + json.dump() + "'"; }

// One tool-call world per table row, with the host row bound to an engine over `hooks`.
class HookedWorld : public gate_testing::GateWorld {
public:
    // `s` belongs to the base class, which is constructed first, so the reference held by
    // `scripts` is valid from the start.
    HookScripts scripts{s};

    // The engine gets the session id "sess-1" and the workspace, both of which come back in the
    // input that the hooks save. A failed assertion leaves only this helper, not the test that
    // called it.
    void mount_hooks(std::vector<HookSpec> hooks, cc_hooks::PluginVerifier verifier = nullptr) {
        auto engine = cc_hooks::engine_from_records({"sess-1", ws, std::move(hooks), std::move(verifier)});
        auto mounted = mount(host_rows::cc_hooks_host_row(engine));
        ASSERT_TRUE(mounted) << mounted.error().to_string();
        watch_marks();
    }
    // Gives the argument texts with which the tool ran. An unknown name gives an empty list, the
    // same as a tool that never ran.
    std::vector<std::string> runs(const std::string& tool) {
        for (auto& t : tools)
            if (t->name() == tool) return t->runs;
        return {};
    }
};

TEST(CcHooksRows, PreToolUseAnswersDecideTheCall) {
    // `want.is_error` also decides how often bash must have run: a refused call never reaches the
    // tool, the others reach it once.
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> pre;  // hook name, body
        kernel::ToolResult want;
        std::vector<std::string> did_not_run;
    };
    // In these braces a list whose elements are all pairs starting with a string becomes a JSON
    // object. The doubled braces are therefore needed even for a single key.
    const nlohmann::json allow = {{"hookSpecificOutput", {{"permissionDecision", "allow"}}}};
    const nlohmann::json deny_second = {{"hookSpecificOutput", {{"permissionDecision", "deny"},
                                                                {"permissionDecisionReason", "second says no"}}}};
    // An allow does not end the chain, so "b" still runs and its refusal wins over the earlier
    // allow. A refusal does end it, so in "deny first" neither "b" nor the PostToolUse hook runs.
    // The missing command exits with 2 as well, but its "command not found" marks it as broken,
    // and bash runs as if there were no hook.
    const std::vector<Case> cases{
        {"allow then deny", {{"a", answer(allow)}, {"b", answer(deny_second)}},
         {"c1", "second says no", {}, true}, {"post"}},
        {"deny first", {{"a", answer({{"decision", "block"}, {"reason", "first says no"}})}, {"b", answer(allow)}},
         {"c1", "first says no", {}, true}, {"b", "post"}},
        {"exit two", {{"a", "echo nope; exit 2"}}, {"c1", "nope", {}, true}, {"post"}},
        {"broken hook", {{"a", "lint-that-is-not-installed; exit 2"}}, {"c1", "bash ran", {}, false}, {}},
        {"plain output", {{"a", "echo looks fine"}}, {"c1", "bash ran", {}, false}, {}},
        {"hook fails", {{"a", "exit 1"}}, {"c1", "bash ran", {}, false}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HookedWorld w;
        std::vector<HookSpec> hooks;
        for (const auto& [name, body] : c.pre) hooks.push_back(w.scripts.pre(name, body));
        // Added to every row, because only its saved file can show that a refused call skips the
        // PostToolUse hooks.
        hooks.push_back(w.scripts.post("post", "true"));
        w.mount_hooks(std::move(hooks));
        EXPECT_EQ(w.shell("ls"), c.want);
        EXPECT_EQ(w.runs_of("bash"), c.want.is_error ? 0u : 1u);
        EXPECT_TRUE(w.scripts.ran("a"));
        for (const std::string& name : c.did_not_run) EXPECT_FALSE(w.scripts.ran(name)) << name;
    }
}

TEST(CcHooksRows, HooksSeeTheCallAndOnlyTheToolsTheirMatcherFits) {
    HookedWorld w;
    w.mount_hooks({w.scripts.pre("every", "true"), w.scripts.hook(HookEvent::PreToolUse, "writes", "true", "write_file"),
                   w.scripts.post("after", "true")});
    // Arguments that are not valid JSON must still reach the hooks. They appear in `tool_input` as
    // a plain string, whereas the valid arguments of the second call below appear as an object.
    w.call("bash", "not json");
    // The saved line is compared as text and built from ordered JSON, so the order of the fields
    // is checked along with their values.
    EXPECT_EQ(w.scripts.saved("every"),
              nlohmann::ordered_json({{"session_id", "sess-1"}, {"hook_event_name", "PreToolUse"}, {"call_id", "c1"},
                              {"tool_name", "bash"}, {"tool_input", "not json"}, {"cwd", w.ws.string()}})
                      .dump() +
                  "\n");
    EXPECT_FALSE(w.scripts.ran("writes"));
    const nlohmann::json after = nlohmann::json::parse(w.scripts.saved("after"));
    EXPECT_EQ(after["hook_event_name"], "PostToolUse");
    EXPECT_EQ(after["tool_response"], "bash ran");
    EXPECT_EQ(after["call_id"], "c1");

    // After this call `every` holds two lines and would no longer parse as one document. `writes`
    // fits only `write_file`, so it has exactly one line and can be parsed whole.
    w.call("write_file", R"({"file_path":"a.txt"})");
    EXPECT_EQ(nlohmann::json::parse(w.scripts.saved("writes"))["tool_input"], nlohmann::json({{"file_path", "a.txt"}}));
}

TEST(CcHooksRows, RewrittenArgumentsReachTheTool) {
    struct Case {
        std::string name;
        nlohmann::json answer;
        std::string want;
    };
    // `args` counts only together with the action `modify`; alone it leaves the call at
    // `{"command":"ls"}`. When both forms are present, `updatedInput` wins, so the third row runs
    // `id` and not `pwd`.
    const std::vector<Case> cases{
        {"updatedInput", {{"hookSpecificOutput", {{"updatedInput", {{"command", "ls -la"}}}}}}, R"({"command":"ls -la"})"},
        {"modify", {{"action", "modify"}, {"args", {{"command", "pwd"}}}}, R"({"command":"pwd"})"},
        {"updatedInput wins", {{"action", "modify"}, {"args", {{"command", "pwd"}}},
                               {"hookSpecificOutput", {{"updatedInput", {{"command", "id"}}}}}},
         R"({"command":"id"})"},
        {"args without modify", {{"args", {{"command", "pwd"}}}}, R"({"command":"ls"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HookedWorld w;
        // The second hook sees the rewritten call.
        w.mount_hooks({w.scripts.pre("a", answer(c.answer)), w.scripts.pre("b", "true")});
        w.shell("ls");
        // The tool must have run exactly once, with this very text. The hook's copy below is
        // compared as parsed JSON instead, because there the arguments are embedded as an object.
        EXPECT_EQ(w.runs("bash"), std::vector<std::string>{c.want});
        EXPECT_EQ(nlohmann::json::parse(w.scripts.saved("b"))["tool_input"], nlohmann::json::parse(c.want));
    }
}

TEST(CcHooksRows, AnAskGoesToTheApproverUnderTheNeverGrantKey) {
    const std::string ask = answer({{"hookSpecificOutput", {{"permissionDecision", "ask"}}}});
    {
        SCOPED_TRACE("nobody to ask");
        HookedWorld w;
        w.mount_hooks({w.scripts.pre("a", ask)});
        // Without an approver the question cannot be answered, so the call fails with a message
        // and the tool does not run.
        EXPECT_EQ(w.shell("ls"), (kernel::ToolResult{"c1", "hook asked for approval, nobody to ask: bash", {}, true}));
        EXPECT_EQ(w.runs_of("bash"), 0u);
    }
    {
        SCOPED_TRACE("approved");
        HookedWorld w;
        w.fill_approver();
        w.mount_hooks({w.scripts.pre("a", ask)});
        EXPECT_EQ(w.shell("ls"), (kernel::ToolResult{"c1", "bash ran", {}, false}));
        const std::vector<gate_testing::Asked> asked = w.approver->take();
        // `take` is checked for exactly one entry before that entry is read.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].label, "bash");
        // The question carries the fixed `kNever` key and not one made from the command, although
        // the label does name the tool.
        EXPECT_EQ(asked[0].permission_key, gate_testing::kNever);
        // One mark is left by the approved call. The call that a hook allows outright, in the last
        // block, must leave the same one.
        EXPECT_EQ(w.marks, std::vector<std::uint8_t>{1});
    }
    {
        SCOPED_TRACE("refused");
        HookedWorld w;
        w.fill_approver();
        w.approver->refusal = "not today";
        w.mount_hooks({w.scripts.pre("a", ask)});
        // The approver's own words become the tool result unchanged, marked as an error.
        EXPECT_EQ(w.shell("ls"), (kernel::ToolResult{"c1", "not today", {}, true}));
        EXPECT_EQ(w.runs_of("bash"), 0u);
    }
    {
        SCOPED_TRACE("allowed without asking");
        HookedWorld w;
        w.fill_approver();
        w.mount_hooks({w.scripts.pre("a", answer({{"action", "allow"}}))});
        w.shell("ls");
        // An approver is present here, so the empty list shows that the hook's allow skips the
        // question and not that there was nobody to ask.
        EXPECT_TRUE(w.approver->take().empty());
        EXPECT_EQ(w.marks, std::vector<std::uint8_t>{1});
    }
}

TEST(CcHooksRows, PostToolUseRewritesAndBlocksTheResult) {
    struct Case {
        std::string name;
        std::vector<std::string> answers;
        kernel::ToolResult want;
    };
    // A block keeps the tool's output and adds the reason after a blank line: "bash ran" and "no"
    // give "bash ran\n\nno", now marked as an error. Without a reason the text is "blocked by
    // hook", with no tool name, unlike before a call. Of two blocks only the later reason is
    // added. A rewrite replaces the whole output and leaves the error mark alone. Only `decision`
    // blocks at this point; `action` does so only before the call.
    const std::vector<Case> cases{
        {"block", {answer({{"decision", "block"}, {"reason", "no"}})}, {"c1", "bash ran\n\nno", {}, true}},
        {"block without reason", {answer({{"decision", "block"}})}, {"c1", "bash ran\n\nblocked by hook", {}, true}},
        {"later block wins",
         {answer({{"decision", "block"}, {"reason", "one"}}), answer({{"decision", "block"}, {"reason", "two"}})},
         {"c1", "bash ran\n\ntwo", {}, true}},
        {"rewrite", {answer({{"hookSpecificOutput", {{"updatedToolOutput", "shorter"}}}})}, {"c1", "shorter", {}, false}},
        {"action is not a block here", {answer({{"action", "block"}})}, {"c1", "bash ran", {}, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HookedWorld w;
        std::vector<HookSpec> hooks;
        // Each answer gets a hook of its own, named `p0`, `p1` and so on, so that the saved files
        // stay apart. The hooks go in by row order, which "later block wins" depends on.
        for (std::size_t i = 0; i < c.answers.size(); ++i) hooks.push_back(w.scripts.post("p" + std::to_string(i), c.answers[i]));
        w.mount_hooks(std::move(hooks));
        EXPECT_EQ(w.shell("ls"), c.want);
    }
}

TEST(CcHooksRows, AFailedCallRunsThePostToolUseFailureHooks) {
    HookedWorld w;
    w.mount_hooks({w.scripts.post("ok", "true"), w.scripts.hook(HookEvent::PostToolUseFailure, "failed", "true")});
    // An unknown tool is the simplest call that fails without any hook refusing it. The two kinds
    // of hook exclude each other, and the failure hook gets the error text as its `tool_response`.
    const kernel::ToolResult got = w.call("no_such_tool", "{}");
    EXPECT_TRUE(got.is_error);
    EXPECT_FALSE(w.scripts.ran("ok"));
    const nlohmann::json input = nlohmann::json::parse(w.scripts.saved("failed"));
    EXPECT_EQ(input["hook_event_name"], "PostToolUseFailure");
    EXPECT_EQ(input["tool_response"], got.output);
}

TEST(CcHooksRows, APluginHookFailingItsCheckBlocksTheCallUnstarted) {
    HookedWorld w;
    HookSpec plugin = w.scripts.pre("plugin", "true");
    // The plugin root is what puts this hook under the verifier. Its script would have saved its
    // input before anything else, so the missing file below shows that it was never started.
    plugin.plugin_root = w.s / "plugin";
    w.mount_hooks({plugin}, [](const HookSpec&) -> async::Task<std::optional<std::string>> {
        co_return std::string("content digest changed");
    });
    EXPECT_EQ(w.shell("ls"), (kernel::ToolResult{"c1", "plugin verification failed: content digest changed", {}, true}));
    EXPECT_FALSE(w.scripts.ran("plugin"));
    EXPECT_EQ(w.runs_of("bash"), 0u);
}

TEST(CcHooksRows, TheLoadingRowRegistersNothingWithoutHooksAndRefusesABadConfiguration) {
    // Records each session the loader is asked with. The loader captures this list and `w` by
    // reference, so both must be declared before it and outlive its use.
    std::vector<std::optional<std::string>> asked_sessions;
    HookedWorld w;
    auto loader = [&](const std::filesystem::path& dir, const config::ProductDirs&,
                      const std::optional<std::string>& session) -> std::shared_ptr<parts::HooksEngine> {
        asked_sessions.push_back(session);
        // Without a session id the real loader runs on the workspace, with default product
        // folders. No hooks come of it, so the call further down passes as if the row were not
        // there.
        if (!session) return cc_hooks::load_hooks_engine(dir, {}, session);
        return cc_hooks::engine_from_records({*session, dir, {w.scripts.pre("a", "echo nope; exit 2")}, nullptr});
    };
    // Dumping the path as JSON quotes and escapes it, so it can stand as a string value in the
    // configuration text.
    const std::string working_dir = "working_dir = " + nlohmann::json(w.ws.string()).dump();
    const auto bad = w.mount(host_rows::cc_hooks_row(loader), "session_id = \"x\"");
    ASSERT_FALSE(bad);
    // `rfind` with position 0 can match only at the very start, so this checks the prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(bad.error().message().rfind("bad config: ", 0), 0u) << bad.error().message();

    ASSERT_TRUE(w.mount(host_rows::cc_hooks_row(loader), working_dir));
    EXPECT_EQ(w.shell("ls"), (kernel::ToolResult{"c1", "bash ran", {}, false}));

    // Mounted on the same world as before. The first row added no hooks, so the refusal can come
    // only from this one, and the saved session id shows that the configured value reached the
    // hook.
    ASSERT_TRUE(w.mount(host_rows::cc_hooks_row(loader), working_dir + "\nsession_id = \"given\""));
    EXPECT_EQ(w.shell("ls"), (kernel::ToolResult{"c1", "nope", {}, true}));
    EXPECT_EQ(nlohmann::json::parse(w.scripts.saved("a"))["session_id"], "given");
    // Two entries for three mounts: the bad configuration, which lacks `working_dir`, was turned
    // down before the loader was called, so "x" never appears.
    EXPECT_EQ(asked_sessions, (std::vector<std::optional<std::string>>{std::nullopt, "given"}));
}

// Whole turns through the agent loop against the scripted model server.
class CcHooksTurn : public ::testing::Test {
protected:
    quorvel::testing::ScratchTree s;
    std::filesystem::path ws = s.dir("ws");
    HookScripts scripts{s};
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    std::shared_ptr<gate_testing::RecordingTool> bash = std::make_shared<gate_testing::RecordingTool>("bash");
    std::unique_ptr<harness::testing::WireTurn> turn;

    // Called by each test after it has queued its replies. The hooks row is mounted on the
    // finished turn, so the provider, the tool and the prompt registry are in place before the
    // first hook can run.
    void start(std::vector<HookSpec> hooks) {
        namespace chat = capabilities::provider::openai_compat;
        chat::Settings settings = chat::new_settings("sk-test", server.url("/v1/"), "m1");
        settings.retry_policy = capabilities::provider::RetryPolicy{1ms, 2ms, 1};
        settings.header_timeout = 10s;
        auto provider = std::make_shared<chat::OpenAiCompatProvider>(
            std::move(settings), harness::testing::loopback_client(env),
            capabilities::provider::reasoning::ReasoningHistory::Include);
        provider->set_env(&env);
        harness::LoopRow row;
        row.working_dir = ws.string();
        row.stream_idle_ms = 10000;
        turn = std::make_unique<harness::testing::WireTurn>(provider, std::vector<kernel::ToolHandle>{bash}, row, "hooks");
        ASSERT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(turn->root(), harness::seams::new_prompt_registry()));
        auto engine = cc_hooks::engine_from_records({"sess-1", ws, std::move(hooks), nullptr});
        auto mounted = turn->mount(host_rows::cc_hooks_host_row(engine));
        ASSERT_TRUE(mounted) << mounted.error().to_string();
    }
    // A complete streamed answer that ends with the reason "stop" and calls no tool, so a turn
    // needs just one request for it.
    static test_peers::ScriptedReply text_reply(const std::string& text) {
        namespace sse = test_peers::chat_sse;
        return sse::reply({sse::content(text), sse::finish("stop"), sse::done()});
    }
    // Waits (bounded) until a hook that runs in the background has saved its whole input.
    bool eventually_ran(const std::string& name) const {
        // Looks up to 500 times at 10 ms intervals, about 5 s at most, and stops as soon as a line
        // is there. It waits on `runs` and not `ran`, because the file exists before its content
        // does and a test would then parse an empty text.
        for (int i = 0; i < 500 && scripts.runs(name) == 0; ++i) std::this_thread::sleep_for(10ms);
        return scripts.runs(name) > 0;
    }
};

TEST_F(CcHooksTurn, SessionStartRunsOnceAndItsContextReachesTheFirstRequest) {
    // One reply for each turn below, used in the order in which they are pushed.
    server.push(text_reply("one"));
    server.push(text_reply("two"));
    start({scripts.hook(HookEvent::SessionStart, "start",
                        answer({{"hookSpecificOutput", {{"additionalContext", "the build uses ninja"}}}})),
           scripts.hook(HookEvent::UserPromptSubmit, "prompt", "true")});
    EXPECT_EQ(turn->send("first").stop, kernel::StopReason::Stopped);
    EXPECT_EQ(turn->send("second").stop, kernel::StopReason::Stopped);
    // Counted after both turns, so a second SessionStart run in the second turn would show. The
    // prompt hook, by contrast, must have run once for each turn.
    EXPECT_EQ(scripts.runs("start"), 1u);
    EXPECT_EQ(scripts.runs("prompt"), 2u);
    EXPECT_EQ(nlohmann::json::parse(scripts.saved("start"))["hook_event_name"], "SessionStart");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find("the build uses ninja"), std::string::npos);
}

TEST_F(CcHooksTurn, ABlockedPromptSendsNoRequest) {
    // No reply is queued, since the turn must end before the model is asked. The hook's reason
    // becomes the message of the outcome.
    start({scripts.hook(HookEvent::UserPromptSubmit, "prompt", answer({{"decision", "block"}, {"reason", "no secrets"}}))});
    const harness::TurnOutcome out = turn->send("print the key");
    EXPECT_EQ(out.stop, kernel::StopReason::PromptRejected);
    EXPECT_EQ(out.message, "no secrets");
    EXPECT_TRUE(server.requests().empty());
    const nlohmann::json input = nlohmann::json::parse(scripts.saved("prompt"));
    EXPECT_EQ(input["prompt"], "print the key");
    EXPECT_EQ(input["hook_event_name"], "UserPromptSubmit");
}

TEST_F(CcHooksTurn, StopHooksRunAfterTheTurnWithoutHoldingItUp) {
    server.push(text_reply("done"));
    start({scripts.hook(HookEvent::Stop, "stop", "true"), scripts.hook(HookEvent::StopFailure, "failure", "true")});
    EXPECT_EQ(turn->send("go").stop, kernel::StopReason::Stopped);
    // The Stop hook may still be running when `send` returns, so its file can be parsed only after
    // this wait. The absence of the failure hook is checked last for the same reason: by then the
    // hooks have had time to start.
    ASSERT_TRUE(eventually_ran("stop"));
    EXPECT_EQ(nlohmann::json::parse(scripts.saved("stop"))["hook_event_name"], "Stop");
    EXPECT_FALSE(scripts.ran("failure"));
}

TEST_F(CcHooksTurn, AProviderFailureRunsTheStopFailureHooksInstead) {
    // An HTTP error with a plain JSON body in place of a stream. It is the only reply queued, so
    // the turn has to fail on this one.
    test_peers::ScriptedReply refused;
    refused.status = 400;
    refused.chunked = false;
    refused.chunks = {R"({"error":{"message":"bad request"}})"};
    server.push(refused);
    start({scripts.hook(HookEvent::Stop, "stop", "true"), scripts.hook(HookEvent::StopFailure, "failure", "true")});
    EXPECT_EQ(turn->send("go").stop, kernel::StopReason::ProviderError);
    ASSERT_TRUE(eventually_ran("failure"));
    const nlohmann::json input = nlohmann::json::parse(scripts.saved("failure"));
    EXPECT_EQ(input["hook_event_name"], "StopFailure");
    // The hook gets the kind of failure, "provider_error", in this field and not the server's own
    // message, "bad request".
    EXPECT_EQ(input["error"], "provider_error");
    EXPECT_FALSE(scripts.ran("stop"));
}

}  // namespace quorvel::coding::cc_hooks_rows_test
