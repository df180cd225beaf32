// The datalog row over a scripted turn: the loop's events and request pipeline drive it, and the
// three files it leaves are read back with jq.
#include "coding/datalog/datalog_row.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <sys/stat.h>

#include "base/async/runtime.hpp"
#include "base/toml/document.hpp"
#include "config/project_key.hpp"
#include "harness/agent.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/seams.hpp"
#include "plexus/app.hpp"
#include "plexus/service.hpp"
#include "support/command_output.hpp"
#include "support/git_repo.hpp"

namespace quorvel::coding::datalog::datalog_row_test {
namespace {

// Only role and text are set; a test that needs tool calls or a tool_call_id adds them to the
// returned message.
kernel::Message said(kernel::Role role, std::string text) {
    kernel::Message m;
    m.role = role;
    m.text = std::move(text);
    return m;
}

// Drives the row the way an agent loop would: mount, emit TurnStarting, run requests through the
// chain, emit tool results, end the turn, unmount. The tests look at the files only after
// unmounting, because ending a turn does not itself wait for the writing to finish.
class DatalogTurn : public ::testing::Test {
protected:
    // The seams and the session are in place before a test mounts a row. Checks here are EXPECT
    // because gtest's ASSERT macros cannot be used in a constructor.
    DatalogTurn() {
        auto dirs = std::make_shared<config::ProductDirs>();
        dirs->user_data_dir = scratch / "data";
        EXPECT_TRUE(plexus::service::fill<harness::seams::ProductDirsSeam>(root, dirs));
        EXPECT_TRUE(plexus::service::fill<harness::seams::Agents>(root, registry));
        harness::AgentSpec spec;
        // The slash and the space cannot stay in a file name, so this id shows both forms: the
        // stem carries s-1-x, while the request records keep the raw text.
        spec.session_id = "s/1 x";
        auto created = rt.block_on(harness::agent::create(std::move(spec), registry, root));
        EXPECT_TRUE(created);
        if (created) session = (*created)->session();
    }
    // Hands the Result back instead of asserting on it, so a test can inspect a refused
    // configuration. Each call replaces `fiber`; a test that mounts twice must save the first id
    // to tear that row down as well.
    Result<void> mount(std::string toml) {
        auto parsed = toml::parse(toml);
        EXPECT_TRUE(parsed) << toml;
        fiber = plexus::fiber::spawn(app.core->fibers, "datalog", "datalog");
        // The home directory is a folder inside the scratch directory, so a configured "~/logs"
        // lands in scratch/home/logs and not in the real home.
        return rt.block_on(datalog_row(DatalogHost{scratch / "home", {}})
                               ->mount(root.with_fiber(fiber),
                                       plexus::RowConfig(std::make_shared<const toml::Value>(std::move(*parsed)))));
    }
    // With no argument the dir key is left out altogether, which selects the default folder under
    // user_data_dir.
    std::string config(std::string_view dir = "") const {
        std::string text = "working_dir = \"" + (scratch / "proj").string() + "\"\nmodel = \"m-test\"\n";
        if (!dir.empty()) text += "dir = \"" + std::string(dir) + "\"\n";
        return text;
    }
    // Sends one request through the chain with a terminal that answers with the given reply, so
    // the row sees a full request and response without a model. As in a real loop, `messages` is
    // the whole history so far, not only what is new.
    harness::LlmResult request(std::uint32_t step, std::vector<kernel::Message> messages, harness::LlmResult reply) {
        harness::LlmRequest payload;
        payload.request.messages = std::move(messages);
        payload.request.tools = {kernel::ToolDef{"read_file", "reads a file", R"({"type":"object"})"}};
        payload.session = session;
        // Matches the 3 given to TurnStarting in the tests, and shows up as -t3- in the file stem.
        payload.turn = 3;
        payload.step = step;
        // A lambda coroutine reads its captures from the closure object, not from its own frame,
        // so the closure is kept in a local that lives until block_on returns.
        plexus::Terminal<harness::LlmRequestChain> model = [reply](harness::LlmRequest) -> plexus::Async<harness::LlmResult> {
            co_return reply;
        };
        return rt.block_on(plexus::event::run_chain<harness::LlmRequestChain>(root, std::move(payload), model));
    }
    void end_turn(kernel::StopReason stop = kernel::StopReason::Stopped) {
        harness::TurnOutcome outcome;
        outcome.stop = stop;
        // On a runtime task, as the agent loop ends a turn: the flush goes to a detached task there.
        rt.block_on([&]() -> async::Task<void> {
            plexus::event::emit(root, harness::TurnEnded{outcome});
            co_return;
        }());
    }
    // Tears down the most recently mounted row only.
    void unmount() { plexus::fiber::tear_down(app.core->fibers, fiber); }
    std::filesystem::path project_dir(const std::filesystem::path& base) const {
        return base / ("proj-" + config::project_key(scratch / "proj"));
    }
    // A missing folder gives an empty list, so a test fails on its count instead of on an
    // exception. Asking for ".jsonl" leaves out x.cas.jsonl, which ends the same way; asking for
    // ".cas.jsonl" finds it.
    std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir, std::string_view suffix) const {
        std::vector<std::filesystem::path> found;
        if (!std::filesystem::exists(dir)) return found;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(suffix) && !(suffix == ".jsonl" && name.ends_with(".cas.jsonl")))
                found.push_back(entry.path());
        }
        // Directory iteration has no defined order; sorting makes the indexes used by the tests
        // stable.
        std::sort(found.begin(), found.end());
        return found;
    }
    // Prints one compact line per record. Error output is merged in, so an unreadable file shows
    // jq's message in the failed comparison. The filter sits in single quotes and must not contain
    // one.
    static std::string jq(const std::string& filter, const std::filesystem::path& file) {
        return quorvel::testing::command_output("jq -c '" + filter + "' '" + file.string() + "' 2>&1");
    }
    static std::string read_all(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Declared first and therefore destroyed last, after the session, the app and the runtime.
    quorvel::testing::ScratchDir scratch;
    async::Runtime rt{async::RuntimeOptions{1}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<harness::AgentRegistry> registry = std::make_shared<harness::AgentRegistry>();
    std::shared_ptr<harness::Session> session;
    plexus::FiberId fiber{};
};

TEST_F(DatalogTurn, AScriptedTurnLeavesThreeFilesJqReads) {
    ASSERT_TRUE(mount(config()));
    plexus::event::emit(root, harness::TurnStarting{"fix the parser", 3});
    const std::vector<kernel::Message> history{said(kernel::Role::System, "sys"),
                                               said(kernel::Role::User, "fix the parser")};
    harness::LlmReply first;
    first.text = "Let me look.\nNext.";
    first.reasoning = "thinking";
    // The backtick in the arguments would end the transcript's code span early; the transcript is
    // expected to escape it, while the stored JSON stays valid.
    first.tool_calls = {kernel::ToolCall{"c1", "read_file", R"({"path":"a`b"})"}};
    // 100 + 20 gives the 120 tokens of the stats line; the second reply reports no usage and adds
    // nothing.
    first.usage = {true, kernel::TokenUsage{100, 20, 0}};
    (void)request(1, history, first);
    plexus::event::emit(root, harness::ToolFinished{kernel::ToolResult{"c1", "contents of a", {}, false}});
    // No request asked for c7, so its entry has the name `unknown` and no duration, and it is left
    // out of the tool call count.
    plexus::event::emit(root, harness::ToolFinished{kernel::ToolResult{"c7", "stray", {}, true}});

    // Extends the same two messages, so the second request shares a prefix of 2 with the first and
    // stores just the call and its result.
    std::vector<kernel::Message> grown = history;
    kernel::Message call = said(kernel::Role::Assistant, "Let me look.\nNext.");
    call.tool_calls = first.tool_calls;
    kernel::Message result = said(kernel::Role::Tool, "contents of a");
    result.tool_call_id = "c1";
    grown.push_back(call);
    grown.push_back(result);
    harness::LlmReply second;
    second.text = "  Fixed.  ";
    (void)request(2, grown, second);
    end_turn();
    // Nothing of a closed turn is written.
    plexus::event::emit(root, harness::ToolFinished{kernel::ToolResult{"c8", "late result", {}, false}});
    unmount();

    const std::filesystem::path dir = project_dir(scratch / "data" / "datalog");
    const auto transcripts = files_in(dir, ".md");
    const auto requests = files_in(dir, ".jsonl");
    const auto contents = files_in(dir, ".cas.jsonl");
    ASSERT_EQ(transcripts.size(), 1u) << dir;
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(contents.size(), 1u);
    // The transcript has a single extension, so stem() gives the full shared name; on x.cas.jsonl
    // it would leave x.cas.
    const std::string stem = transcripts[0].stem().string();
    EXPECT_TRUE(std::regex_match(stem, std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_\d{3}-s-1-x-t3-p\d+-i\d+)")))
        << stem;

    EXPECT_EQ(jq("[.step, .session_id, .turn_id, .model, .message_count, .tool_count]", requests[0]),
              "[1,\"s/1 x\",3,\"m-test\",2,1]\n[2,\"s/1 x\",3,\"m-test\",4,1]\n");
    // Messages and tools share one numbering: the first request stores messages 0 and 1 and tool
    // 2, the second adds messages 3 and 4 and refers to tool 2 again.
    EXPECT_EQ(jq("[.message_refs, .tool_refs, .request_delta.common_prefix_messages]", requests[0]),
              "[[0,1],[2],0]\n[[0,1,3,4],[2],2]\n");
    EXPECT_EQ(jq("[.i, .k, (.c | type)]", contents[0]),
              "[0,\"m\",\"object\"]\n[1,\"m\",\"object\"]\n[2,\"t\",\"object\"]\n[3,\"m\",\"object\"]\n"
              "[4,\"m\",\"object\"]\n");

    const std::string md = read_all(transcripts[0]);
    EXPECT_TRUE(md.starts_with("# Turn ")) << md;
    EXPECT_NE(md.find("**env:** model=m-test, ctx_window=0, cwd=" + (scratch / "proj").string() + "\n\n## User\n```\n"
                      "fix the parser\n```\n\n## Agent\n\n### Turn 1\n  _[request: 2msgs"),
              std::string::npos)
        << md;
    // Text that arrives together with tool calls is quoted below the call; the final reply, which
    // has none, goes under Response with its outer spaces trimmed.
    EXPECT_NE(md.find("**Reasoning:**\nthinking\n\n- read_file `{\"path\":\"a\\`b\"}`\n  > Let me look.\n  > Next.\n\n"
                      "  _[dur="),
              std::string::npos)
        << md;
    EXPECT_TRUE(std::regex_search(md, std::regex(R"(\*\*Tool result:\*\* `read_file` \(`c1`, ok, dur=\d+ms\)\n```\ncontents of a\n```\n\n)")))
        << md;
    EXPECT_NE(md.find("**Tool result:** `unknown` (`c7`, error)\n```\nstray\n```\n\n"), std::string::npos) << md;
    EXPECT_NE(md.find("### Turn 2\n"), std::string::npos) << md;
    EXPECT_NE(md.find("**Response:**\nFixed.\n\n"), std::string::npos) << md;
    // Turns here are model requests, so one agent turn with two steps counts 2.
    EXPECT_TRUE(std::regex_search(md, std::regex(R"(---\n\*\*Stats:\*\* 2 turns, 1 tool calls, \d+\.\ds, 120 tokens\n\*\*End:\*\* reason=Stopped\n$)")))
        << md;
    EXPECT_EQ(md.find("late result"), std::string::npos);
}

TEST_F(DatalogTurn, AnErrorReplyIsRecordedAndEachTurnGetsItsOwnFiles) {
    ASSERT_TRUE(mount(config("~/logs")));
    // Both rounds use turn number 3 and the same text, so the number alone cannot keep their files
    // apart.
    for (int turn = 0; turn < 2; ++turn) {
        plexus::event::emit(root, harness::TurnStarting{"again", 3});
        harness::LlmRequestError failure;
        failure.message = "upstream said no";
        (void)request(1, {said(kernel::Role::User, "again")}, failure);
        end_turn(kernel::StopReason::ProviderError);
    }
    unmount();
    const std::filesystem::path dir = project_dir(scratch / "home" / "logs");
    const auto transcripts = files_in(dir, ".md");
    ASSERT_EQ(transcripts.size(), 2u) << dir;
    const std::string md = read_all(transcripts[0]);
    // A failed request still counts as one turn in the stats.
    EXPECT_NE(md.find("**Error:** upstream said no\n\n---\n**Stats:** 1 turns, 0 tool calls"), std::string::npos) << md;
    EXPECT_NE(md.find("reason=ProviderError"), std::string::npos);

    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(transcripts[1].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(DatalogTurn, TwoRowsInOneProcessTakeConsecutiveInstances) {
    ASSERT_TRUE(mount(config()));
    // The next mount overwrites `fiber`.
    const plexus::FiberId first = fiber;
    ASSERT_TRUE(mount(config()));  // a second row, on its own fiber
    // One emit on the root context reaches both rows, and each writes its own transcript.
    plexus::event::emit(root, harness::TurnStarting{"hi", 3});
    (void)request(1, {said(kernel::Role::User, "hi")}, harness::LlmReply{});
    end_turn();
    unmount();
    plexus::fiber::tear_down(app.core->fibers, first);
    const auto transcripts = files_in(project_dir(scratch / "data" / "datalog"), ".md");
    ASSERT_EQ(transcripts.size(), 2u);
    std::vector<std::uint64_t> instances;
    for (const auto& path : transcripts) {
        const std::string stem = path.stem().string();
        // The instance number is the last part of the stem, hence rfind: a stem ending in
        // -p4120-i7 gives 7.
        instances.push_back(std::stoull(stem.substr(stem.rfind("-i") + 2)));
    }
    std::sort(instances.begin(), instances.end());
    // Only the difference is checked, as other tests in the same process may already have used up
    // numbers.
    EXPECT_EQ(instances[1], instances[0] + 1);
}

TEST_F(DatalogTurn, ABadConfigurationFailsTheMount) {
    // An integer where a string is expected; the failure comes back as an error value from mount.
    auto mounted = mount("dir = 3\n");
    ASSERT_FALSE(mounted);
    EXPECT_TRUE(mounted.error().to_string().starts_with("bad config: ")) << mounted.error().to_string();
}

}  // namespace
}  // namespace quorvel::coding::datalog::datalog_row_test
