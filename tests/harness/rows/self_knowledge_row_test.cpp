// The `self-knowledge` row and `describe_self`: each aspect read from a populated tree and from
// a bare one, how arguments choose the aspect, the seam list's layout, what the row mounts, and
// one call from a real turn.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/self_knowledge_row.hpp"
#include "harness/prompts.hpp"
#include "harness/toolbox.hpp"
#include "../fixture.hpp"
#include "../policy/policy_support.hpp"
#include "../scripted.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;
namespace ev = kernel::session::ev;

// Both the populated and the bare answer must carry this sentence unchanged. It has no line break
// of its own, so each expected text adds the blank line after it.
constexpr std::string_view kServicesLead =
    "A slot is an address; the plugin behind it is a value the config picked, so the presence of `llm` says a model "
    "adapter is mounted, not which one.";
// Expected wherever no Session entry has been added to the operations registry: in the bare tree,
// and in the real turn at the end, which mounts no row that says where the log is kept.
constexpr std::string_view kKeeperUnknown =
    "where it is kept: no mounted row says — which is not a statement that it is unsaved. Do not tell the person it "
    "is saved, or that it is not, on the strength of this.";
// Heads the `operations` answer when there are entries to show. A tree without entries answers
// with one different sentence and none of this.
constexpr std::string_view kKnobsLead =
    "How to work this system. Each entry was written by the row that implements it, so nothing here describes a "
    "capability that is not mounted.";

// A tool whose description starts with a blank line, so the listing must find its first real line.
class NotedTool final : public kernel::AgentTool {
public:
    std::string name() const override { return "grep_notes"; }
    // The first line is empty and the second holds only spaces, so a listing that took the text up
    // to the first line break would show nothing. The third line has spaces on both sides, and the
    // expected entry is `Search the notes.` with both trimmed.
    std::string description() const override { return "\n   \n  Search the notes.  \nSecond line."; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    std::string permission_key(std::string_view) const override { return {}; }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        co_return kernel::ToolResult{};
    }
};

// Each N makes a distinct seam type with its own slot name, so one test can fill seven slots
// without seven hand-written structs. N has to be 0 to 6: any other index is out of range in a
// constant expression and does not compile.
template <int N>
struct SelfKnowledgeTestSeam {
    static constexpr std::string_view kNames[] = {"s1", "s2", "s3", "s4", "s5", "s6", "s7"};
    static constexpr std::string_view name = kNames[N];
    using Service = int;
};

class SelfKnowledge : public HarnessFixture {
protected:
    async::Runtime rt{async::RuntimeOptions{1}};
    // The fixture keeps its own pointers to the three registries, so a test can add entries after
    // the seams are filled and read back what the row put there.
    std::shared_ptr<Toolbox> toolbox =
        std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    std::shared_ptr<plexus::OperationsRegistry> operations = std::make_shared<plexus::OperationsRegistry>();
    std::shared_ptr<PromptRegistry> prompts = seams::new_prompt_registry();

    // Root seams agents, tools, operations and system-prompt; the row, one more tool, an entry of
    // every kind, and the agent "main" with a title.
    AgentRef populate() {
        // The seams are filled before the row is mounted, because the row registers
        // `describe_self` only where a tool catalogue is already visible. Mounted first, the row
        // would leave the tool list with `grep_notes` alone. EXPECT is used because an ASSERT
        // cannot stand in a function that returns a value.
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Operations>(root, operations));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(root, prompts));
        EXPECT_TRUE(rt.block_on(self_knowledge::plugin()->mount(root, {})));
        EXPECT_TRUE(seams::toolbox_insert(*toolbox, "test", std::make_shared<NotedTool>()));
        // The number is the entry's place among entries of its kind, and the kind picks the aspect
        // that shows it. This one is of kind Session, so its text ends the `session` answer in
        // place of the sentence about an unknown keeper.
        operations::add(*operations, Description{"store", std::string("kept at ~/.quorvel/sessions/main"), 5,
                                                 DescriptionKind::Session});
        // With 11 this text comes after the row's own `composition` entry, which has order 1.
        operations::add(*operations, Description{"memory", std::string("MEMORY. /remember adds a line."), 11,
                                                 DescriptionKind::Knob});
        operations::add(*operations, Description{"settings", std::string("SETTINGS. config.toml"), 2,
                                                 DescriptionKind::Settings});
        // Two entries of one kind show that the texts are joined by a blank line, in the order 1,
        // 2.
        operations::add(*operations, Description{"models-a", std::string("MODELS A"), 1, DescriptionKind::Models});
        operations::add(*operations, Description{"models-b", std::string("MODELS B"), 2, DescriptionKind::Models});
        AgentRef agent = make("main");
        // This is the single event in the agent's log. It explains both the title line and `events
        // logged so far: 1` in the expected session text, while the turn stays at 0 because no
        // turn was started.
        commit(agent, ev::Titled{0, "Fix the parser", false});
        return agent;
    }
};

TEST_F(SelfKnowledge, EveryAspectInAPopulatedTreeAndInABareOne) {
    AgentRef agent = populate();
    const plexus::Context& at = agent->context();
    const std::string session = "session id: main\ntitle: Fix the parser\nturn: 0\nevents logged so far: 1\n"
                                "kept at ~/.quorvel/sessions/main";
    // Three of the five slots are filled in populate(); `agents` and `sessions` are there as well
    // without this test filling them. The names are expected in alphabetical order, not in the
    // order of filling.
    const std::string services = "The service slots filled and visible from this agent's realm (5 of them). " +
                                 std::string(kServicesLead) +
                                 "\n\n  agents, operations, sessions, system-prompt, tools";
    // The long description of `describe_self` counts as one line and is shown whole, while
    // `grep_notes` shows the first line that is not blank. The text ends with a line break of its
    // own, which matters where it is joined to others.
    const std::string full_tools =
        "2 tools are registered right now:\n  describe_self — Report how this agent is actually assembled and how to "
        "work it: the session id and what the rows that keep this session say about it (where it is stored, how it is "
        "continued), which service slots are filled, which tools are registered, how to change things and add "
        "capabilities — model, memory, skills, MCP servers, plugins, layout — with the files and commands involved "
        "(`aspect: operations`), and the user-settings catalog including language (`aspect: settings`). Call this "
        "FIRST — before you answer, and instead of guessing or searching the repository — whenever you are asked what "
        "you are, what you are made of, what you can do, which tools or models you have, how to change or extend "
        "something about yourself, which session this is, or where your own state is kept, and before helping someone "
        "install a skill or an MCP server. This reports YOU, the running agent — not the project you are working in. "
        "Every answer is generated from the running system, so none of it can be out of date; it is read-only and "
        "cheap when queried narrowly. For a simple identity question use `aspect: overview` (the default); it returns "
        "session information and tool names without repeating tool descriptions or setup documentation. Select a "
        "specific aspect for follow-up questions. Use `all` only when the person needs the full report.\n"
        "  grep_notes — Search the notes.\n";
    // The settings text is absent although it sits in the same registry, because its kind is
    // Settings and not Knob.
    const std::string operations_text = std::string(kKnobsLead) + "\n\n" + std::string(self_knowledge::kCompositionText) +
                                        "\n\nMEMORY. /remember adds a line.";
    struct Case {
        std::string aspect;
        std::string expected;
    };
    // `all` is session, services, tools and operations joined by blank lines. It leaves out the
    // models and settings texts, so those two need their own aspect.
    const std::vector<Case> populated = {
        {"session", session},
        {"services", services},
        {"tools", full_tools},
        {"models", "MODELS A\n\nMODELS B"},
        {"settings", "SETTINGS. config.toml"},
        {"operations", operations_text},
        {"all", session + "\n\n" + services + "\n\n" + full_tools + "\n\n" + operations_text},
    };
    for (const Case& c : populated) EXPECT_EQ(self_knowledge::describe(at, c.aspect), c.expected) << c.aspect;
    // The overview is checked by its beginning only. It repeats session and services in full but
    // lists bare tool names. Three line breaks follow `grep_notes`: one ends the list, two are the
    // separator. Searching backwards from position 0 can match at the start only, so a result of 0
    // means "starts with".
    const std::string overview = self_knowledge::describe(at, "overview");
    EXPECT_EQ(overview.rfind(session + "\n\n" + services + "\n\n2 tools are registered right now:\n  describe_self\n  "
                                                           "grep_notes\n\n\nThis is a compact overview;",
                             0),
              0u)
        << overview;

    // A second app with its own root, so nothing filled under the fixture's root can be seen from
    // here.
    plexus::App bare_app = plexus::context::new_root_context({}, {});
    const plexus::Context bare = bare_app.root_context();
    const std::string bare_session = "session: no agent session is visible from here.\n" + std::string(kKeeperUnknown);
    // With no slots the count is 0 and the text stops after the blank line, with no list below it.
    const std::string bare_services =
        "The service slots filled and visible from this agent's realm (0 of them). " + std::string(kServicesLead) + "\n\n";
    // Missing parts give a sentence that says what is absent, not an empty string or an error. The
    // `all` answer is put together from the same sentences.
    const std::vector<Case> empty = {
        {"session", bare_session},
        {"services", bare_services},
        {"tools", "tools: no tool catalog is mounted."},
        {"models",
         "No mounted row describes models to delegate to, so work that is delegated runs on this conversation's model "
         "unless a tool's own description says otherwise."},
        {"settings",
         "No mounted row says this tree was configured from a settings file, so there is none to point the person at."},
        {"operations", "No row has described a knob in this tree."},
        {"all", bare_session + "\n\n" + bare_services + "\n\ntools: no tool catalog is mounted.\n\nNo row has described "
                                                        "a knob in this tree."},
    };
    for (const Case& c : empty) EXPECT_EQ(self_knowledge::describe(bare, c.aspect), c.expected) << "bare " << c.aspect;

    // An empty catalogue must read differently from a missing one. Filling the seam alone changes
    // the answer, so this has to come after the loop that expects no catalogue.
    ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(bare, std::make_shared<Toolbox>(std::vector<std::string>{},
                                                                                            std::vector<std::string>{},
                                                                                            nullptr, nullptr)));
    EXPECT_EQ(self_knowledge::describe(bare, "tools"), "tools: the catalog is mounted but empty.");
}

TEST_F(SelfKnowledge, ArgumentsThatDoNotNameAnAspectGiveTheOverview) {
    AgentRef agent = populate();
    // The tool is built straight on the agent's context and executed with raw argument text, so no
    // toolbox or model takes part in reading the arguments.
    self_knowledge::DescribeSelfTool tool(agent->context());
    auto run = [&](std::string arguments) {
        return rt.block_on(tool.execute(std::move(arguments), kernel::ToolContext{})).output;
    };
    const std::string overview = self_knowledge::describe(agent->context(), "overview");
    // In order: text that is not JSON, no text, an array, a bare string, an aspect that is not a
    // string, an unknown name, a known name in the wrong case, and a known name under the wrong
    // key. None of them may fail the call.
    for (const char* arguments : {"not json", "", "[]", R"("tools")", R"({"aspect":3})", R"({"aspect":"everything"})",
                                  R"({"aspect":"TOOLS"})", R"({"topic":"tools"})"})
        EXPECT_EQ(run(arguments), overview) << arguments;
    // A valid aspect still counts when an unknown key stands beside it.
    EXPECT_EQ(run(R"({"aspect":"models","extra":1})"), "MODELS A\n\nMODELS B");
}

TEST_F(SelfKnowledge, SevenSeamsAreListedSixToALine) {
    plexus::App app7 = plexus::context::new_root_context({}, {});
    const plexus::Context ctx = app7.root_context();
    // `s7` is filled first yet expected last, so the list has to be sorted by name rather than
    // follow the order of filling.
    ASSERT_TRUE(plexus::service::fill<SelfKnowledgeTestSeam<6>>(ctx, std::make_shared<int>(7)));
    ASSERT_TRUE(plexus::service::fill<SelfKnowledgeTestSeam<0>>(ctx, std::make_shared<int>(1)));
    ASSERT_TRUE(plexus::service::fill<SelfKnowledgeTestSeam<1>>(ctx, std::make_shared<int>(2)));
    ASSERT_TRUE(plexus::service::fill<SelfKnowledgeTestSeam<2>>(ctx, std::make_shared<int>(3)));
    ASSERT_TRUE(plexus::service::fill<SelfKnowledgeTestSeam<3>>(ctx, std::make_shared<int>(4)));
    ASSERT_TRUE(plexus::service::fill<SelfKnowledgeTestSeam<4>>(ctx, std::make_shared<int>(5)));
    // Six slots are filled in the root and `s6` in the child, so the child sees 6 + 1 = 7. That is
    // one more than fits on a line, which leaves `s7` alone on the second.
    const plexus::Context child = plexus::realm::create_child(ctx);
    ASSERT_TRUE(plexus::service::fill<SelfKnowledgeTestSeam<5>>(child, std::make_shared<int>(6)));
    EXPECT_EQ(self_knowledge::describe(child, "services"),
              "The service slots filled and visible from this agent's realm (7 of them). " + std::string(kServicesLead) +
                  "\n\n  s1, s2, s3, s4, s5, s6\n  s7");
    EXPECT_NE(self_knowledge::describe(ctx, "services").find("(6 of them)"), std::string::npos)
        << "a child realm's seam is not visible from its parent";
}

TEST_F(SelfKnowledge, RowMountsItsTextsAndTheToolOnlyWhereACatalogueIsVisible) {
    ASSERT_TRUE(plexus::service::fill<plexus::seams::Operations>(root, operations));
    ASSERT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(root, prompts));
    // No tool catalogue is visible yet, and the mount must still succeed and publish its prompt
    // and operations texts.
    ASSERT_TRUE(rt.block_on(self_knowledge::plugin()->mount(root, {})));
    EXPECT_EQ(seams::prompt_fragment_text(*prompts, "self-knowledge"), std::string(self_knowledge::kPromptText));
    EXPECT_EQ((*prompts->fragments.read())[0].order, 3);
    {
        // The braces end the life of this read handle before the row is mounted a second time
        // below.
        auto entries = operations->descriptions.read();
        ASSERT_EQ(entries->size(), 1u);
        EXPECT_EQ(entries->front().name, "composition");
        EXPECT_EQ(entries->front().order, 1);
    }
    // These searches run across the end of one sentence into the next, so a lost blank line, line
    // break or space at such a join makes them fail.
    EXPECT_NE(self_knowledge::kPromptText.find(
                  "trained on.\n\nSo when a question is about the running agent"),
              std::string::npos);
    EXPECT_NE(self_knowledge::kPromptText.find("worked in: \"what does this codebase do\" is answered from the project's "
                                               "own files, not from `describe_self`."),
              std::string::npos);
    EXPECT_NE(self_knowledge::kCompositionText.find("person they can.\nCall `describe_self`"), std::string::npos);

    // The catalogue goes into the root while the row is mounted in a child, so the tool can be
    // registered only if the row looks for a catalogue visible from its realm and not just for one
    // in it.
    ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
    const plexus::Context child = plexus::realm::create_child(root);
    ASSERT_TRUE(rt.block_on(self_knowledge::plugin()->mount(child, {})));
    EXPECT_TRUE(seams::toolbox_find(*toolbox, "describe_self")) << "registered once a catalogue is visible";
    self_knowledge::DescribeSelfTool tool(root);
    EXPECT_TRUE(tool.is_read_only());
    EXPECT_TRUE(tool.is_parallel_safe("{}"));
    EXPECT_FALSE(tool.is_mutating("{}"));
    // The aspect may be left out, which agrees with the overview being the answer when none is
    // named. The eight enum values match the seven aspects in the tables above plus `overview`.
    EXPECT_FALSE(tool.input_schema().contains("required"));
    EXPECT_EQ(tool.input_schema()["properties"]["aspect"]["enum"].size(), 8u);
}

TEST(SelfKnowledgeTurn, TheModelReadsItsOwnSessionFromATurn) {
    namespace sse = test_peers::chat_sse;
    test_peers::ScriptedModelServer server;
    // The call arrives in two fragments with index 0: the first has the id and the name but empty
    // arguments, the second the arguments alone. The turn must join them before it can run the
    // tool.
    server.push(sse::reply({sse::tool_fragment(0, "call_self", "describe_self", ""),
                            sse::tool_fragment(0, std::nullopt, std::nullopt, R"({"aspect":"session"})"),
                            sse::finish("tool_calls"), sse::done()}));
    // Answers the second request, the one made after the tool result has been logged.
    server.push(chat_text("I am session wire-self"));
    EnvSnapshot env = EnvSnapshot::from_map({});
    LoopRow row;
    row.working_dir = "/";
    row.stream_idle_ms = 10000;
    WireTurn harness(chat_provider(server, env), {}, row, "wire-self");
    // Mounted before the message is sent, so that the tool is there when the scripted model calls
    // it.
    ASSERT_TRUE(harness.mount(self_knowledge::plugin()));
    TurnOutcome outcome = harness.send("which session is this?");
    EXPECT_EQ(outcome.reply, "I am session wire-self") << outcome.message.value_or("");
    const auto results = harness.logged<ev::ToolResultLogged>();
    ASSERT_EQ(results.size(), 1u);
    // There is no title line because this session has no title. The event count is left open,
    // since it depends on how many events the loop logs before the tool runs.
    EXPECT_EQ(results[0].content.rfind("session id: wire-self\nturn: 1\nevents logged so far: ", 0), 0u)
        << results[0].content;
    EXPECT_NE(results[0].content.find(kKeeperUnknown), std::string::npos);
    server.stop();
}

}  // namespace
}  // namespace quorvel::harness
