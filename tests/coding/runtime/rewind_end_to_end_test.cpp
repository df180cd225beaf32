// A coding runtime started as a front end starts it, with the real harness over the scripted model
// server: three turns whose tool calls edit, add and delete files in a git work tree, then rewinds
// through the handle, checked against git's own view of the tree and the next model request.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/temp_dir.hpp"
#include "coding/runtime/rewind_records.hpp"
#include "coding/runtime/runtime_task_spine.hpp"
#include "coding/runtime/start_sequence.hpp"
#include "coding/runtime/undo_records.hpp"
#include "harness/policy/policy_support.hpp"
#include "support/env_of.hpp"
#include "support/git_repo.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace e2e_fs = std::filesystem;
namespace e2e_sse = test_peers::chat_sse;

// The work tree's tree id through a throwaway index, so git's own index is left alone.
std::string e2e_tree_id(const e2e_fs::path& work) {
    // The index lies beside the work tree, not in it, where `git add -A` could pick it up and
    // change the id. It is removed before and after use, so one call's entries don't carry over to
    // the next.
    const e2e_fs::path index = work.parent_path() / "e2e-throwaway.index";
    e2e_fs::remove(index);
    const std::string env = "GIT_INDEX_FILE='" + index.string() + "' ";
    // A variable set in front of a command holds for that command alone, so both git calls carry
    // it. Without it on the second, `write-tree` would read the repository's own index. The id
    // covers untracked files too, because `add -A` stages them first.
    const std::string command = "cd '" + work.string() + "' && " + env + "git add -A && " + env + "git write-tree";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    e2e_fs::remove(index);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A model reply that asks for one tool call. The arguments go in as serialized JSON text, and the
// finish reason "tool_calls" marks the reply as a call. The harness then asks the model again with
// the tool's result, so callers queue a closing text reply after this one.
test_peers::ScriptedReply e2e_call(const std::string& id, const std::string& tool, const nlohmann::json& arguments) {
    return e2e_sse::reply({e2e_sse::tool_fragment(0, id, tool, arguments.dump()), e2e_sse::finish("tool_calls"),
                           e2e_sse::done()});
}

// Searches the raw request body, so the text is first put in its JSON form. Text that needs no
// escaping, as in the calls here, comes back whole: "add a file" has 10 characters, dumps to 12
// with its quotes, and substr(1, 10) takes the quotes off again.
bool e2e_request_holds(const test_peers::RecordedRequest& request, std::string_view text) {
    return request.body.find(nlohmann::json(std::string(text)).dump().substr(1, text.size())) != std::string::npos;
}

// Fixture with its own git work tree, settings directory and scripted server for each test.
// SetUp() only prepares them. A test calls start() itself, since it picks the kind of session, and
// then drives the runtime with turn().
class RewindEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        work = scratch.path() / "work";
        home = scratch.path() / "home";
        quorvel::testing::init_git_repo(work);
        quorvel::testing::write_text(work / "src/edit.txt", "first version\n");
        quorvel::testing::write_text(work / "src/gone.txt", "to be deleted\n");
        // Nobody watches the run: the person's settings let the model write and delete.
        quorvel::testing::write_text(home / "settings.json",
                                     R"j({"permissions": {"allow": ["write_file", "Bash(rm src/gone.txt)"]}})j");

        config.settings.working_dir = work;
        config.settings.product_dirs.user_data_dir = home;
        config::ResolvedModel model;
        model.protocol = "openai";
        model.model = "m1";
        model.provider = "scripted";
        // This address and the provider factory in start() lead to the same scripted server.
        model.base_url = server.url("/v1/");
        model.api_key = config::Secret("sk-test");
        config.settings.model = model;
    }

    // Blocks until the runtime is up. A failed ASSERT returns from this helper alone and leaves
    // `started` empty, which is why TearDown() checks it.
    void start(parts::SessionChoice session = parts::SessionChoice{parts::SessionChoice::New{}}) {
        StartOptions options;
        options.provider = ProviderRequest{true};
        // The factory captures the fixture and builds the provider over its server and its empty
        // `wire_env`, so both must live as long as the runtime may call it.
        options.provider_factory = [this](const RuntimeConfig&) -> ProviderOutcome {
            capabilities::coding::BuiltProvider built;
            built.provider = harness::testing::chat_provider(server, wire_env);
            return built;
        };
        options.request.session_choice = std::move(session);
        // With nobody attending there is no one to ask for permission, so the allow rules written
        // in SetUp() have to cover the tool calls.
        options.attended = false;
        options.parts_env = &parts_env;
        auto started_now = runtime.block_on(start_coding_runtime(config, std::move(options), spine));
        ASSERT_TRUE(started_now) << started_now.error().message();
        started.emplace(std::move(*started_now));
    }

    // Closes the kernel command channel while the async runtime and the server still exist; the
    // members are destroyed after this returns.
    void TearDown() override {
        if (started) started->front_end.kernel_commands.close();
    }

    // Sends a prompt and waits for its turn to end.
    void turn(const std::string& prompt) {
        // Read afresh for each prompt, because a rewind of the conversation moves the runtime to a
        // new generation and a number kept from before it would be out of date.
        const std::uint64_t generation = started->handle.status().generation;
        auto [reply, receipt] = async::make_oneshot<RuntimeAnswer<DeliverReceipt>>();
        // The fields are filled by position: the prompt is the seventh, and the reply channel
        // comes last.
        command::Deliver deliver{generation, {}, {}, {}, {}, {}, prompt, {}, std::move(reply)};
        ASSERT_EQ(started->handle.commands.try_send(RuntimeCommand{std::move(deliver)}), async::TrySend::sent);
        // The outer layer is empty if no answer came in time, the inner one holds a refusal.
        // Success means that the prompt was taken, not that its turn has ended.
        auto taken = runtime.block_on(receipt.recv_for(std::chrono::seconds(30)));
        ASSERT_TRUE(taken && *taken) << "the prompt was not taken";
        // Reads live events until the turn ends, which also keeps one turn's events from being
        // mistaken for the next one's. The 60 seconds apply to each wait for an event, not to the
        // whole turn.
        for (;;) {
            auto event = runtime.block_on(started->front_end.live_events.recv_for(std::chrono::seconds(60)));
            ASSERT_TRUE(event && *event) << "the turn never ended";
            if (const auto* notice = std::get_if<live::Notice>(&**event)) notices.push_back(notice->text);
            if (const auto* ended = std::get_if<live::TurnEnded>(&**event)) {
                ASSERT_FALSE(ended->failure) << *ended->failure;
                return;
            }
        }
    }

    // Turn 1 edits a file, turn 2 adds one, turn 3 deletes one; the tree id before each turn.
    std::vector<std::string> three_turns() {
        std::vector<std::string> trees;
        // trees[0] is the tree at the start and trees[n] the tree after turn n, so the state
        // before turn 2 is trees[1].
        trees.push_back(e2e_tree_id(work));
        // A turn here uses two scripted replies, the tool call and the closing text. Both are
        // queued first, because turn() blocks until the turn is over.
        server.push(e2e_call("c1", "write_file", {{"file_path", "src/edit.txt"}, {"content", "second version\n"}}));
        server.push(harness::testing::chat_text("edited"));
        turn("edit the file");
        trees.push_back(e2e_tree_id(work));
        server.push(e2e_call("c2", "write_file", {{"file_path", "src/added.txt"}, {"content", "new file\n"}}));
        server.push(harness::testing::chat_text("added"));
        turn("add a file");
        trees.push_back(e2e_tree_id(work));
        server.push(e2e_call("c3", "bash", {{"command", "rm src/gone.txt"}}));
        server.push(harness::testing::chat_text("deleted"));
        turn("delete a file");
        trees.push_back(e2e_tree_id(work));
        return trees;
    }

    // Members are destroyed in reverse order: `started` goes before the async runtime, the spine,
    // the configuration and the server it was started with, and the scratch directory goes last.
    quorvel::testing_support::TempDir scratch;
    e2e_fs::path work;
    e2e_fs::path home;
    test_peers::ScriptedModelServer server;
    EnvSnapshot wire_env = EnvSnapshot::from_map({});
    // git is found on the machine's PATH; nothing else of the machine's environment is read.
    EnvSnapshot parts_env = test_support::env_of({{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}});
    RuntimeConfig config;
    CodingRuntimeSpine spine;
    async::Runtime runtime{async::RuntimeOptions{2}};
    std::optional<StartedRuntime> started;
    std::vector<std::string> notices;
};

// Text for a failure message, such as " point 1 point 2 point 3 notice: ...", showing which points
// were on offer and what the runtime reported along the way.
std::string e2e_listing_text(const RuntimeAnswer<Shared<RewindListing>>& listed, const std::vector<std::string>& notices) {
    std::string text;
    if (!listed) return "listing failed: " + listed.error().display();
    for (const RewindPoint& p : (*listed)->points) text += " point " + std::to_string(p.turn_id);
    if ((*listed)->note) text += " note: " + code_rewind_note_text(*(*listed)->note);
    for (const std::string& n : notices) text += " notice: " + n;
    return text;
}

TEST_F(RewindEndToEnd, ConversationAndCodeGoBackToBeforeTheSecondTurn) {
    start();
    const std::vector<std::string> trees = three_turns();
    ASSERT_FALSE(e2e_fs::exists(work / "src/gone.txt")) << "turn 3 deleted it";
    ASSERT_EQ(trees.size(), 4u);
    // If these were equal, the comparison with trees[1] below would pass even when the rewind
    // restored nothing.
    EXPECT_NE(trees[1], trees[3]);

    // `false` means conversation and code together. Going back to turn 2 undoes turns 2 and 3 and
    // keeps turn 1.
    auto rewound = runtime.block_on(started->handle.rewind_to_turn(2, false));
    ASSERT_TRUE(rewound) << rewound.error().display()
                         << e2e_listing_text(runtime.block_on(started->handle.rewind_points()), notices);
    EXPECT_EQ(e2e_tree_id(work), trees[1]);
    EXPECT_EQ(rewound->prompt, std::optional<std::string>("add a file"));
    ASSERT_NE(rewound->snapshot, nullptr);
    std::size_t prompts = 0;
    // Three prompts were sent. Turns 2 and 3 are taken back, so the user message of turn 1 is the
    // one left.
    for (const kernel::Message& m : rewound->snapshot->messages) prompts += m.role == kernel::Role::User ? 1 : 0;
    EXPECT_EQ(prompts, 1u);
    // The two files cover both directions: one deleted in turn 3 has to return, and one created in
    // turn 2 has to go.
    EXPECT_TRUE(e2e_fs::exists(work / "src/gone.txt"));
    EXPECT_FALSE(e2e_fs::exists(work / "src/added.txt"));
}

TEST_F(RewindEndToEnd, CodeOnlyKeepsTheConversationAndTellsTheModelWhichFilesCameBack) {
    start();
    const std::vector<std::string> trees = three_turns();
    auto rewound = runtime.block_on(started->handle.rewind_to_turn(2, true));
    ASSERT_TRUE(rewound) << rewound.error().display();
    EXPECT_EQ(e2e_tree_id(work), trees[1]);
    // No prompt is handed back, since a code-only rewind takes none out of the conversation.
    EXPECT_FALSE(rewound->prompt);
    EXPECT_FALSE(rewound->restored_files.empty());

    // The count so far is also the index of the first request the coming turn makes, so
    // requests[before] is the one to look at.
    const std::size_t before = server.requests().size();
    server.push(harness::testing::chat_text("noted"));
    turn("carry on");
    const auto requests = server.requests();
    ASSERT_GT(requests.size(), before);
    const test_peers::RecordedRequest& next = requests[before];
    EXPECT_TRUE(e2e_request_holds(next, "The person restored files")) << next.body;
    for (const char* prompt : {"edit the file", "add a file", "delete a file"})
        EXPECT_TRUE(e2e_request_holds(next, prompt)) << "the conversation is kept: " << prompt;
}

TEST_F(RewindEndToEnd, AnUndoWithoutAStoredSessionLeavesTheNextRequestTheShortenedConversation) {
    start(parts::SessionChoice{parts::SessionChoice::Ephemeral{}});
    server.push(harness::testing::chat_text("one"));
    turn("first question");
    server.push(harness::testing::chat_text("two"));
    turn("second question");

    // Without a count the undo takes back one turn, the latest, as the returned prompt shows.
    auto undone = runtime.block_on(started->handle.undo(std::nullopt));
    ASSERT_TRUE(undone) << undone.error().display();
    EXPECT_EQ((*undone)->prompt, std::optional<std::string>("second question"));

    const std::size_t before = server.requests().size();
    server.push(harness::testing::chat_text("three"));
    turn("third question");
    const auto requests = server.requests();
    ASSERT_GT(requests.size(), before);
    const test_peers::RecordedRequest& next = requests[before];
    EXPECT_TRUE(e2e_request_holds(next, "first question")) << next.body;
    EXPECT_TRUE(e2e_request_holds(next, "third question")) << next.body;
    EXPECT_FALSE(e2e_request_holds(next, "second question")) << "taken back: " << next.body;
}

TEST_F(RewindEndToEnd, AReplacementWithoutAStoredSessionIsTheConversationTheRestartedAgentSends) {
    start(parts::SessionChoice{parts::SessionChoice::Ephemeral{}});
    server.push(harness::testing::chat_text("one"));
    turn("first question");

    // Messages the agent's log never held: it cannot follow, so the agent is stopped and a new
    // one composed, which must start from the replacement.
    kernel::SessionSnapshot target;
    for (const auto& [role, text] : std::vector<std::pair<kernel::Role, std::string>>{
             {kernel::Role::User, "a question never asked"}, {kernel::Role::Assistant, "an answer never given"}}) {
        kernel::Message message;
        message.role = role;
        message.text = text;
        target.messages.push_back(std::move(message));
    }
    auto replacement = std::make_shared<const ConversationReplacement>(ConversationReplacement{target, nullptr});
    auto [reply, answer] = async::make_oneshot<RuntimeAnswer<RuntimeBinding>>();
    // Sent as a raw command with the current generation. The answer arrives on the oneshot channel
    // once the runtime has dealt with the replacement.
    ASSERT_EQ(started->handle.commands.try_send(RuntimeCommand{command::ReplaceConversation{
                  started->handle.status().generation, replacement, std::move(reply)}}),
              async::TrySend::sent);
    auto replaced = runtime.block_on(answer.recv_for(std::chrono::seconds(60)));
    ASSERT_TRUE(replaced && *replaced) << (replaced ? replaced->error().display() : "no answer");

    const std::size_t before = server.requests().size();
    server.push(harness::testing::chat_text("two"));
    turn("next question");
    const auto requests = server.requests();
    ASSERT_GT(requests.size(), before);
    const test_peers::RecordedRequest& next = requests[before];
    // The next request must hold the replacement's question and nothing of "first question", which
    // the stopped agent's conversation held.
    EXPECT_TRUE(e2e_request_holds(next, "a question never asked")) << next.body;
    EXPECT_FALSE(e2e_request_holds(next, "first question")) << next.body;
}

}  // namespace
}  // namespace quorvel::coding::runtime
