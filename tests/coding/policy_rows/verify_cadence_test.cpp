// The `verify-cadence` row over scripted conversations: which final answers get the reminder,
// which checks count, and that one edit under one message of the person is reminded once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "coding/policy_rows/cadence_scan.hpp"
#include "coding/policy_rows/verify_cadence_row.hpp"
#include "harness/agent.hpp"
#include "harness/fixture.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/seams.hpp"
#include "plexus/scope.hpp"

namespace quorvel::coding::policy_rows {
namespace {

using harness::testing::run_async;
using Messages = std::vector<kernel::Message>;

// Builds a conversation the way the loop assembles it.
struct Talk {
    // The conversation in the order it happened. Position carries meaning here: moving one message
    // changes which edit a check covers.
    Messages m;

    Talk& person(std::string text) { return user(std::move(text), false); }
    Talk& injected(std::string text) { return user(std::move(text), true); }
    // The two wrappers above differ in the synthetic flag alone, and the row depends on it: text
    // from the person opens a new stretch of work, while an injected reminder has to leave the
    // current one open.
    Talk& user(std::string text, bool synthetic) {
        kernel::Message msg;
        msg.role = kernel::Role::User;
        msg.text = std::move(text);
        msg.synthetic = synthetic;
        m.push_back(std::move(msg));
        return *this;
    }
    // One assistant message holding these calls.
    Talk& calls(std::vector<kernel::ToolCall> calls) {
        kernel::Message msg;
        msg.role = kernel::Role::Assistant;
        msg.tool_calls = std::move(calls);
        m.push_back(std::move(msg));
        return *this;
    }
    // The id must repeat that of an earlier call, since the result carries no tool name or
    // arguments of its own.
    Talk& result(std::string id, std::string text, bool error = false) {
        kernel::Message msg;
        msg.role = kernel::Role::Tool;
        msg.tool_call_id = std::move(id);
        msg.text = std::move(text);
        msg.is_error = error;
        m.push_back(std::move(msg));
        return *this;
    }
    // A call and its result, in two messages.
    Talk& ran(kernel::ToolCall call, std::string text, bool error = false) {
        // The id is copied first because the call is moved away on the next line and the result
        // still needs it.
        std::string id = call.id;
        calls({std::move(call)});
        return result(std::move(id), std::move(text), error);
    }
};

kernel::ToolCall tool(std::string id, std::string name, const nlohmann::json& args) {
    // The arguments travel as JSON text, so they are serialised here instead of being kept as an
    // object.
    return kernel::ToolCall{std::move(id), std::move(name), args.dump()};
}
kernel::ToolCall edit(std::string id, std::string path) { return tool(std::move(id), "edit_file", {{"file_path", path}}); }
// The name is a parameter so that the same command can be sent as `bash_start`, whose result
// reports a start and not an outcome.
kernel::ToolCall bash(std::string id, std::string command, std::string name = "bash") {
    return tool(std::move(id), std::move(name), {{"command", command}});
}
std::string started(const std::string& job) {
    // This text is the one link between a start and its poll: the start call holds a command, the
    // poll call holds a job id, and both meet in the id printed here.
    return "Started background job " + job + ". Collect output with bash_poll {\"job_id\":\"" + job + "\"}";
}

// A root with one agent, "main", and the row mounted with `force` and working directory /w.
class CadenceTree {
public:
    // The registry is put on the root before the agent is created and before the row is mounted,
    // so both find it in place. A constructor cannot use ASSERT, which returns from the function,
    // hence the softer expectations.
    explicit CadenceTree(bool force = true) {
        EXPECT_TRUE(plexus::service::fill<harness::seams::Agents>(root, registry));
        harness::AgentSpec spec;
        spec.session_id = "main";
        auto created = run_async(harness::agent::create(std::move(spec), registry, root));
        EXPECT_TRUE(created);
        // The agent reference stays empty when creation failed; answer() dereferences it, so a
        // test cannot go on usefully after that.
        if (created) agent = *created;
        // The outcome is kept, not checked, so that a test can stop on a failed mount itself. The
        // directory is fixed at /w, which the absolute paths in the tables rely on.
        mounted = run_async(verify_cadence_row()->mount(
            root, harness::testing::config_of(std::string("working_dir = \"/w\"\nforce = ") + (force ? "true" : "false"))));
    }

    // One request of the agent answered by `reply`; the number of reminders it queued.
    std::size_t answer(const Messages& messages, harness::LlmResult reply = harness::LlmReply{}) {
        harness::LlmRequest req;
        req.request.messages = messages;
        // Stands at the end of the request chain in place of a model. The reply is captured by
        // value, and the chain takes over the closure, because the coroutine reads the reply from
        // it when it finally runs.
        plexus::Terminal<harness::LlmRequestChain> terminal = [reply](harness::LlmRequest) -> plexus::Async<harness::LlmResult> {
            co_return reply;
        };
        auto running = plexus::event::run_chain<harness::LlmRequestChain>(agent->context(), std::move(req), std::move(terminal));
        // The chain has to run to its end before the inbox is read below, otherwise a reminder
        // queued after the reply would be missed.
        run_async(plexus::context::scope(agent->context(), std::move(running)));
        std::size_t nudges = 0;
        // Taking the entries also removes them, so each call counts what its own request queued.
        // Without that, the second answer() in the reminded-once test would see the first reminder
        // again.
        for (const harness::InboxEntry& entry : harness::agent::take_step_input(*agent)) {
            const auto* message = std::get_if<harness::InboxMessage>(&entry);
            // An entry must be a message with exactly the reminder text, no images and the nudge
            // marker as sender. Anything else fails the test but is still counted, so a stray
            // entry shows up in the total as well.
            EXPECT_TRUE(message && message->text == kVerifyNudge && message->images.empty() &&
                        std::holds_alternative<harness::NudgeMarker>(message->sender));
            ++nudges;
        }
        return nudges;
    }

    // The members are initialised in this order and before the constructor body: the root context
    // comes from the app, and the body uses both root and registry.
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<harness::AgentRegistry> registry = std::make_shared<harness::AgentRegistry>();
    harness::AgentRef agent;
    Result<void> mounted = ok();
};

// The shared starting point: one message of the person, one successful source edit and no check,
// which by itself earns exactly one reminder. Tests append to it to show what changes that.
Talk edited() {
    Talk t;
    t.person("fix the parser").ran(edit("e1", "src/parser.rs"), "edited");
    return t;
}

TEST(VerifyCadenceRow, AFinalAnswerAfterAnUncheckedEditIsReminded) {
    CadenceTree tree;
    ASSERT_TRUE(tree.mounted) << tree.mounted.error().to_string();
    EXPECT_EQ(tree.answer(edited().m), 1u);
}

TEST(VerifyCadenceRow, RepliesThatAreNotFinalAnswersAreLeftAlone) {
    CadenceTree tree;
    ASSERT_TRUE(tree.mounted);
    // A reply that still asks for a tool means the turn goes on, so the model may yet run a check.
    harness::LlmReply with_call;
    with_call.tool_calls.push_back(bash("b9", "ls"));
    EXPECT_EQ(tree.answer(edited().m, with_call), 0u);
    harness::LlmReply cut;
    // A reply that was cut off is not a finished answer either, even though it holds no tool call.
    cut.truncated = true;
    EXPECT_EQ(tree.answer(edited().m, cut), 0u);
    EXPECT_EQ(tree.answer(edited().m, harness::LlmRequestError{}), 0u);
}

TEST(VerifyCadenceRow, AnAttendedRunIsNeverReminded) {
    // The conversation is the one that earns a reminder under `force`, so the setting alone
    // accounts for the zero.
    CadenceTree tree(/*force=*/false);
    ASSERT_TRUE(tree.mounted);
    EXPECT_EQ(tree.answer(edited().m), 0u);
}

TEST(VerifyCadenceRow, WhichEditsCount) {
    struct Case {
        const char* name;
        Talk talk;
        std::size_t nudges;
    };
    // The patch body is a placeholder; which files were touched can be learned from `file_paths`
    // alone.
    auto patch = [](std::vector<std::string> paths) {
        return tool("p1", "apply_patch", {{"file_paths", paths}, {"patch", "..."}});
    };
    // One source file in a patch outweighs any prose beside it. A patch counts only if its answer
    // is JSON with the status `applied`, whereas an edit or write counts unless its result is an
    // error. `src/../../elsewhere/a.rs` resolves from /w to /elsewhere/a.rs and is outside. A
    // write without a path cannot be placed and is taken as an edit.
    const Case cases[] = {
        {"only prose files patched", Talk().person("go").ran(patch({"README.md", "notes.txt"}), R"({"status":"applied"})"), 0},
        {"a source file among them", Talk().person("go").ran(patch({"README.md", "src/a.ts"}), R"({"status":"applied"})"), 1},
        {"a patch not applied", Talk().person("go").ran(patch({"src/a.ts"}), R"({"status":"rejected"})"), 0},
        {"a patch whose answer is no JSON", Talk().person("go").ran(patch({"src/a.ts"}), "applied"), 0},
        {"an edit climbing out", Talk().person("go").ran(edit("e1", "src/../../elsewhere/a.rs"), "edited"), 0},
        {"an absolute path inside", Talk().person("go").ran(edit("e1", "/w/lib/a.rs"), "edited"), 1},
        {"a failed edit", Talk().person("go").ran(edit("e1", "src/a.rs"), "no match", true), 0},
        {"a write without a path", Talk().person("go").ran(tool("w1", "write_file", {{"content", "x"}}), "written"), 1},
        {"a documentation write", Talk().person("go").ran(tool("w1", "write_file", {{"file_path", "CHANGES.md"}}), "ok"), 0},
        {"an edit before the person's message",
         Talk().person("a").ran(edit("e1", "src/a.rs"), "edited").person("thanks, that is all"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own row, since a row remembers the edits it has reminded about and
        // ids such as e1 and p1 recur throughout the table.
        CadenceTree tree;
        ASSERT_TRUE(tree.mounted);
        EXPECT_EQ(tree.answer(c.talk.m), c.nudges);
    }
}

TEST(VerifyCadenceRow, WhichChecksVerifyTheLastEdit) {
    struct Case {
        const char* command;
        bool error;
        std::size_t nudges;
    };
    // Two conditions have to hold together: the command is of a checking kind and its result is no
    // error. `cargo check` therefore appears twice, with 0 reminders when it passes and 1 when it
    // fails.
    const Case cases[] = {
        {"cd app && npm test", false, 0}, {"git diff", false, 1},       {"npm install", false, 1},
        {"python -m pytest", false, 0},   {"cargo check", false, 0},    {"cargo clean", false, 1},
        {"sudo env CI=1 cargo build", false, 0}, {"cargo check", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        CadenceTree tree;
        ASSERT_TRUE(tree.mounted);
        Talk talk = edited();
        talk.ran(bash("b1", c.command), c.error ? "error[E0308]" : "ok", c.error);
        EXPECT_EQ(tree.answer(talk.m), c.nudges);
    }
    // A failing check after a passing one leaves the edit unchecked; a newer edit needs a new check.
    CadenceTree tree;
    Talk talk = edited();
    talk.ran(bash("b1", "cargo check"), "ok").ran(bash("b2", "cargo test"), "1 failed", true);
    EXPECT_EQ(tree.answer(talk.m), 1u);
    CadenceTree again;
    Talk later = edited();
    later.ran(bash("b1", "cargo check"), "ok").ran(edit("e2", "src/lexer.rs"), "edited");
    EXPECT_EQ(again.answer(later.m), 1u);
}

TEST(VerifyCadenceRow, ACheckSentBesideTheEditDoesNotVerifyIt) {
    CadenceTree tree;
    ASSERT_TRUE(tree.mounted);
    Talk talk;
    // The check's result follows the edit's and is a success, so going by the order of results
    // would accept it. Both calls sit in one assistant message, however, so the check was
    // requested before the edit had reported back.
    talk.person("fix it").calls({edit("e1", "src/a.rs"), bash("b1", "cargo check")}).result("e1", "edited").result("b1", "ok");
    EXPECT_EQ(tree.answer(talk.m), 1u);
}

TEST(VerifyCadenceRow, ABackgroundCheckCountsOnceItsPollReportsSuccess) {
    struct Case {
        const char* name;
        std::string poll_output;
        bool poll_error;
        std::size_t nudges;
    };
    // Only a poll that itself succeeded and shows exit code 0 clears the edit. In the last case
    // the text says code 0, but the poll's error flag overrules it.
    const Case cases[] = {
        {"exit code 0", "test result: ok\nstatus: exited (code 0)", false, 0},
        {"exit code 1", "status: exited (code 1)", false, 1},
        {"still running", "status: running", false, 1},
        {"the poll failed", "status: exited (code 0)", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CadenceTree tree;
        ASSERT_TRUE(tree.mounted);
        Talk talk = edited();
        // The start result is not an error, yet it proves nothing. The outcome arrives with p1,
        // which is matched to s1 through job-7.
        talk.ran(bash("s1", "cargo test", "bash_start"), started("job-7"))
            .ran(tool("p1", "bash_poll", {{"job_id", "job-7"}}), c.poll_output, c.poll_error);
        EXPECT_EQ(tree.answer(talk.m), c.nudges);
    }
    // Started but never polled: the check has not reported back.
    CadenceTree tree;
    Talk talk = edited();
    talk.ran(bash("s1", "cargo test", "bash_start"), started("job-7"));
    EXPECT_EQ(tree.answer(talk.m), 1u);
    // A job started before the edit checks an older state.
    CadenceTree older;
    Talk before;
    // The poll comes after the edit and reports success, so it is the place of the start call,
    // before the edit, that decides.
    before.person("go").ran(bash("s1", "cargo test", "bash_start"), started("job-7")).ran(edit("e1", "src/a.rs"), "ok")
        .ran(tool("p1", "bash_poll", {{"job_id", "job-7"}}), "status: exited (code 0)");
    EXPECT_EQ(older.answer(before.m), 1u);
}

TEST(VerifyCadenceRow, ARestrictionThePersonStatedSuppressesTheReminder) {
    // The phrases cover a ban on commands, a request to skip tests, and a Chinese one asking for
    // code changes without verification. All of them stand in the message that the edit follows.
    for (const char* said : {"fix it but do not run any command", "fix it, skip tests", "只改代码，不验证"}) {
        SCOPED_TRACE(said);
        CadenceTree tree;
        ASSERT_TRUE(tree.mounted);
        Talk talk;
        talk.person(said).ran(edit("e1", "src/a.rs"), "edited");
        EXPECT_EQ(tree.answer(talk.m), 0u);
    }
}

TEST(VerifyCadenceRow, OneEditUnderOneMessageIsRemindedOnce) {
    CadenceTree tree;
    ASSERT_TRUE(tree.mounted);
    Talk talk = edited();
    EXPECT_EQ(tree.answer(talk.m), 1u);
    // The same final answer again, before the reminder is in the conversation: still once.
    EXPECT_EQ(tree.answer(talk.m), 0u);
    // The reminder reached the model, which answered without checking.
    talk.injected(std::string(kVerifyNudge));
    // The injected text is a user message too, but a synthetic one, so it does not count as a new
    // request that would allow a second reminder.
    EXPECT_EQ(tree.answer(talk.m), 0u);
    // A row that never stored the reminder still finds it in the conversation.
    CadenceTree fresh;
    EXPECT_EQ(fresh.answer(talk.m), 0u);
    // A new edit afterwards is reminded again.
    talk.ran(edit("e2", "src/b.rs"), "edited");
    // The call id e2 has not been reminded about, and the reminder already in the conversation
    // lies before it.
    EXPECT_EQ(tree.answer(talk.m), 1u);
    // So is the same edit under a new message of the person.
    Talk next = edited();
    // The id e1 and the path are repeated on purpose: an edit is remembered together with the
    // message it was made under, so the id alone does not silence it.
    next.person("and the lexer too");
    next.ran(edit("e1", "src/parser.rs"), "edited");
    EXPECT_EQ(tree.answer(next.m), 1u);
}

TEST(VerifyCadenceRow, ABadConfigurationFailsTheMount) {
    plexus::App app = plexus::context::new_root_context({}, {});
    // The text "yes" is a string where a boolean is required, and this has to surface as an error
    // of the mount, not as a silent default.
    auto mounted = run_async(verify_cadence_row()->mount(app.root_context(), harness::testing::config_of("force = \"yes\"")));
    ASSERT_FALSE(mounted);
    EXPECT_TRUE(mounted.error().to_string().starts_with("bad config: ")) << mounted.error().to_string();
    // An unknown key is tolerated, and neither `force` nor `working_dir` is required.
    EXPECT_TRUE(run_async(verify_cadence_row()->mount(app.root_context(), harness::testing::config_of("unknown = 1"))));
}

}  // namespace
}  // namespace quorvel::coding::policy_rows
