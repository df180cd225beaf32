// Commands: registration conflicts, resolution by agent, running by name; descriptions; knobs and models.
#include "harness/commands.hpp"

#include "fixture.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "harness/describe.hpp"
#include "harness/feed.hpp"
#include "harness/model_catalog.hpp"
#include "harness/operations.hpp"
#include "scripted.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;

// Exercises the command store, running a command by name, agent descriptions, the knob texts and
// the models notice. The fake command builds its reply from its own text, the agent's name and the
// input, so a result shows which command ran, for whom and with what. It can refuse one agent by
// name, yield to a namesake and count how often its spec is read. Tests with a fixture share one
// root context, and they fill the command store into it explicitly because several check what
// happens before it is there.
class TestCommand final : public Command {
public:
    TestCommand(std::string name, std::string reply, std::optional<std::string> refuses = std::nullopt,
                bool yields = false)
        : name_(std::move(name)), reply_(std::move(reply)), refuses_(std::move(refuses)), yields_(yields) {}
    HarnessCommandSpec spec() const override {
        ++spec_calls;
        return {name_, "desc " + reply_, std::nullopt, false, false, 3};
    }
    bool accepts(const Agent& agent) const override { return !refuses_ || agent.name() != *refuses_; }
    async::Task<CommandResult> run(AgentRef agent, std::string input) override {
        co_return reply_ + ":" + agent->name() + ":" + input;
    }
    bool yields_to_others() const override { return yields_; }
    mutable int spec_calls = 0;

private:
    std::string name_, reply_;
    std::optional<std::string> refuses_;
    bool yields_;
};

CommandHandle command(std::string name, std::string reply, std::optional<std::string> refuses = std::nullopt,
                      bool yields = false) {
    return std::make_shared<TestCommand>(std::move(name), std::move(reply), std::move(refuses), yields);
}

// Lists the stored commands in store order by description. Descriptions carry the reply text, so
// two commands with the same name can still be told apart.
std::vector<std::string> replies(const CommandRegistry& registry) {
    std::vector<std::string> out;
    for (const auto& c : *registry.commands.read()) out.push_back(c->spec().description);
    return out;
}

// A yielding command gives way to a plain one whichever comes first, and two plain ones with the
// same name clash.
TEST(CommandStore, ConflictsAndYieldingDefaults) {
    CommandRegistry registry;
    ASSERT_TRUE(commands::insert(registry, command("x", "default", std::nullopt, /*yields=*/true)));
    ASSERT_TRUE(commands::insert(registry, command("y", "y")));
    ASSERT_TRUE(commands::insert(registry, command("x", "row")));  // replaces the default in place
    EXPECT_EQ(replies(registry), (std::vector<std::string>{"desc row", "desc y"}));
    // The insert succeeds although the command is not stored: the row's own command already holds
    // the name, so the late default is dropped without an error.
    ASSERT_TRUE(commands::insert(registry, command("x", "late default", std::nullopt, /*yields=*/true)));
    auto clash = commands::insert(registry, command("x", "other"));
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().to_string(), "two rows register the command `x`; disable one");
    // The failed insert must leave the store as it was, with the replaced command still in first
    // place.
    EXPECT_EQ(replies(registry), (std::vector<std::string>{"desc row", "desc y"}));
    EXPECT_TRUE(commands::contains(registry, "y"));
    EXPECT_FALSE(commands::contains(registry, "z"));
}

class CommandsTest : public HarnessFixture {
protected:
    std::shared_ptr<CommandRegistry> store = std::make_shared<CommandRegistry>();
    // Kept apart from the member above so that a test can first see how the code behaves while the
    // store exists but is not provided.
    void fill_store() { ASSERT_TRUE(plexus::service::fill<plexus::seams::Commands>(root, store)); }
};

TEST_F(CommandsTest, ResolutionPassesOverCommandsThatRefuseTheAgent) {
    fill_store();
    auto a = make("A");
    auto b = make("B");
    // Registration keeps one command per name; namesakes reach the store only by other paths.
    store->commands.write()->push_back(command("x", "first", /*refuses=*/"A"));
    store->commands.write()->push_back(command("x", "second"));
    struct Case {
        std::string agent, command;
        std::optional<std::string> reply;
    };
    // "first" refuses A, so for A the search goes on to "second" and gives "second:A:in". B is not
    // refused and gets "first:B:in". An unknown agent and an unknown command both end in
    // `not_found`.
    const Case cases[] = {
        {"A", "x", "second:A:in"}, {"B", "x", "first:B:in"}, {"nobody", "x", std::nullopt}, {"A", "zz", std::nullopt},
    };
    for (const Case& c : cases) {
        // A new channel for each case keeps a stray report from one run out of the next one's
        // checks.
        auto [sink, events] = async::make_unbounded_channel<FeedMessage>();
        auto result = run_async(commands::run_named(root, c.agent, c.command, "in", sink, "run-1"));
        if (c.reply) {
            ASSERT_TRUE(result) << c.agent;
            EXPECT_EQ(*result, *c.reply);
            auto finished = events.try_recv();
            ASSERT_TRUE(finished && std::holds_alternative<frontend::RunFinished>(*finished)) << c.agent;
            const auto& run = std::get<frontend::RunFinished>(*finished);
            // Pins the position of `RunFinished` among the feed message alternatives, so adding or
            // moving one before it fails here.
            EXPECT_EQ(finished->index(), 6u);
            EXPECT_EQ(run.run_id, "run-1");
            EXPECT_EQ(run.output, *c.reply);
            EXPECT_FALSE(run.failed);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), ErrorKind::not_found);
        }
        EXPECT_FALSE(events.try_recv()) << "one report per run, none for a failed resolution";
    }
    // An unknown agent fails before any command is asked for its spec.
    std::vector<std::shared_ptr<TestCommand>> stored;
    // The cast is valid because this test put nothing but `TestCommand` objects into the store.
    for (const auto& c : *store->commands.read()) stored.push_back(std::static_pointer_cast<TestCommand>(c));
    // The runs above have read the specs already, so the counters must go back to zero before the
    // check.
    for (const auto& c : stored) c->spec_calls = 0;
    EXPECT_FALSE(commands::resolve(core, root.realm(), "nobody", "x"));
    for (const auto& c : stored) EXPECT_EQ(c->spec_calls, 0);
}

// Puts a message in the agent's inbox and then fails, so one run yields both a failure report and
// a pending inbox.
class FailingCommand final : public Command {
public:
    HarnessCommandSpec spec() const override { return {"fail", "", std::nullopt, false, false, 3}; }
    async::Task<CommandResult> run(AgentRef agent, std::string) override {
        agent::send(*agent, "queued while the command ran");
        co_return Error("the command broke");
    }
};

// A command that fails while running is still reported, unlike a name that does not resolve: the
// caller gets the error and the feed gets a `RunFinished` with the error text as its output.
TEST_F(CommandsTest, RunReportsFailureAndAPendingInbox) {
    fill_store();
    auto a = make("A");
    ASSERT_TRUE(commands::register_command(root, std::make_shared<FailingCommand>()));
    auto [sink, events] = async::make_unbounded_channel<FeedMessage>();
    auto result = run_async(commands::run_named(root, "A", "fail", "", sink));
    ASSERT_FALSE(result);
    auto finished = events.try_recv();
    ASSERT_TRUE(finished && std::holds_alternative<frontend::RunFinished>(*finished));
    const auto& run = std::get<frontend::RunFinished>(*finished);
    // No run id was passed to `run_named`, and the report leaves it absent rather than making one
    // up.
    EXPECT_EQ(run.run_id, std::nullopt);
    EXPECT_TRUE(run.failed);
    EXPECT_EQ(run.output, "the command broke");
    EXPECT_TRUE(run.inbox_pending);
}

TEST_F(CommandsTest, RegistrationNeedsTheSeamAndLeavesWithTheFiber) {
    // The store has not been filled into the root yet, so registration has nowhere to put the
    // command and must return an error.
    auto missing = commands::register_command(root, command("x", "x"));
    ASSERT_FALSE(missing);
    fill_store();
    plexus::FiberId row = plexus::fiber::spawn(core.fibers, "row", "row");
    // Registering through a context bound to the fiber ties the command to it, which is why
    // tearing the fiber down takes the command out of the store.
    ASSERT_TRUE(commands::register_command(root.with_fiber(row), command("x", "x")));
    EXPECT_TRUE(commands::contains(*store, "x"));
    plexus::fiber::tear_down(core.fibers, row);
    EXPECT_FALSE(commands::contains(*store, "x"));
    auto a = make("a");
    // The agent exists this time, so the failure can come only from the command being gone.
    EXPECT_FALSE(commands::resolve(core, root.realm(), "a", "x"));
}

TEST_F(CommandsTest, DescriptionListsAcceptingCommandsByNameAndRowsExtendIt) {
    auto bare = make("bare");
    // With no command store and no describe handlers, the optional parts stay absent and the
    // command list is empty; the call still succeeds.
    AgentDescription plain = agent::describe(*bare);
    EXPECT_EQ(plain.session_id, "bare");
    EXPECT_FALSE(plain.model);
    EXPECT_FALSE(plain.compaction);
    EXPECT_TRUE(plain.commands.empty());

    fill_store();
    // Registered out of order on purpose. The expected order compares bytes, so the capital "B"
    // comes before "a" and "b".
    for (const char* name : {"b", "a", "B"}) ASSERT_TRUE(commands::register_command(root, command(name, name)));
    // Refuses the very agent described below, so its absence from the list shows that `accepts` is
    // consulted there too.
    ASSERT_TRUE(commands::register_command(root, command("hidden", "h", /*refuses=*/"m")));
    auto m = make("m", "bare");
    plexus::LedgerTickets tickets;
    tickets.push(plexus::event::on<AgentDescribe>(root, team::member_on_describe("m", "ada", "reviewer")));
    // This handler is for another session. It also sees the event for "m" and must leave the
    // description alone, or the member would read "x" and "y".
    tickets.push(plexus::event::on<AgentDescribe>(root, team::member_on_describe("other", "x", "y")));
    tickets.push(plexus::event::on<AgentDescribe>(root, subagent::effort_on_describe(kernel::ReasoningEffort{}, "m")));
    AgentDescription d = agent::describe(*m);
    std::vector<std::string> names;
    for (const auto& spec : d.commands) names.push_back(spec.name);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(d.parent_session_id, "bare");
    EXPECT_EQ(d.member, std::make_pair(std::string("ada"), std::string("reviewer")));
    EXPECT_TRUE(d.effort.has_value());
}

TEST_F(CommandsTest, ModelFieldsComeFromTheLlmSeamVisibleFromTheAgentsRealm) {
    auto with = make("with");
    auto without = make("without");
    auto provider = std::make_shared<ScriptedProvider>(std::vector<Script>{});
    // Filled at the agent's own context rather than the root, so the model is visible from that
    // agent's realm and not from its sibling's.
    ASSERT_TRUE(plexus::service::fill<plexus::seams::Llm>(with->context(), std::make_shared<plexus::Provider>(provider)));
    AgentDescription d = agent::describe(*with);
    ASSERT_TRUE(d.model);
    EXPECT_EQ(*d.model, (ModelFields{"scripted-model", 1000, true, "scripted-model"}));
    EXPECT_FALSE(agent::describe(*without).model) << "a sibling realm does not see the seam";
    // An empty holder describes no model rather than failing.
    ASSERT_TRUE(plexus::service::fill<plexus::seams::Llm>(without->context(), std::make_shared<plexus::Provider>(nullptr)));
    EXPECT_FALSE(agent::describe(*without).model);
}

TEST_F(CommandsTest, KnobsRenderInOrderAndProvidersMaySayNothing) {
    EXPECT_EQ(operations::render_knobs(root), "No row has described a knob in this tree.");
    auto registry = std::make_shared<OperationsRegistry>();
    ASSERT_TRUE(plexus::service::fill<plexus::seams::Operations>(root, registry));
    // A registry with no entries reads the same as having no registry at all.
    EXPECT_EQ(operations::render_knobs(root), "No row has described a knob in this tree.");
    operations::describe(root, "late", 20, "LATE");
    operations::describe(root, "early", 1, "EARLY");
    // A provider that returns nothing leaves no trace: the rendered text has a single blank line
    // between EARLY and LATE, with no gap for the silent entry.
    operations::describe_with(root, DescriptionKind::Knob, "silent", 5, [](const plexus::Context&) {
        return std::optional<std::string>();
    });
    // Settings share the registry with knobs but are collected by kind, so order 0 does not bring
    // this text to the front of the knob list.
    operations::describe_with(root, DescriptionKind::Settings, "settings", 0, [](const plexus::Context&) {
        return std::optional<std::string>("S");
    });
    EXPECT_EQ(operations::render_knobs(root),
              "How to work this system. Each entry was written by the row that implements it, so nothing here "
              "describes a capability that is not mounted.\n\nEARLY\n\nLATE");
    EXPECT_EQ(operations::collect(root, DescriptionKind::Settings), std::vector<std::string>{"S"});
    // Describing the same name again replaces both text and position. "late" moves from 20 to 0
    // and now comes before EARLY at 1, and the old text is gone.
    operations::describe(root, "late", 0, "REPLACED");
    EXPECT_EQ(operations::collect(root, DescriptionKind::Knob), (std::vector<std::string>{"REPLACED", "EARLY"}));
}

// The current model "mid" has rank 5 in account "acct". "small" at 1 and "mid" itself stay, "big"
// at 9 is above it, "other" belongs to another account, and "unranked" has no rank to compare.
TEST(ModelsNotice, KeepsTheSameAccountAtOrBelowTheCurrentRank) {
    ModelCatalog catalog;
    catalog.current_model = "mid";
    catalog.entries = {
        {"big", "Big", "acct", 9, 200000, true, {}, std::nullopt},
        {"mid", "Mid", "acct", 5, 128000, false, {"low", "high"}, std::nullopt},
        {"small", "Small", "acct", 1, 32000, false, {}, "fast"},
        {"other", "Other", "elsewhere", 0, 8000, false, {}, std::nullopt},
        {"unranked", "U", "acct", std::nullopt, 1000, false, {}, std::nullopt},
    };
    auto text = operations::models_notice_for(catalog);
    ASSERT_TRUE(text);
    // The text runs from the blank line before the list to the one after it, so an extra entry
    // inside the list, such as the unranked one, would break the match.
    EXPECT_NE(text->find("\n\n  small — Small, ctx 32000\n      fast\n  mid (this conversation) — Mid, ctx 128000, "
                         "effort low/high\n\nOrdered weakest first"),
              std::string::npos)
        << *text;
    EXPECT_EQ(text->find("big"), std::string::npos);
    EXPECT_EQ(text->find("Other"), std::string::npos);

    // Without the current entry there is no account or rank to measure the others by, so the
    // notice explains that instead of listing models.
    catalog.current_model = "missing";
    EXPECT_EQ(operations::models_notice_for(catalog),
              "MODELS. There is a model catalog but nothing in it to delegate to — not even this conversation's own "
              "model, which means the catalog does not contain it. Delegated work runs on this conversation's model.");
}

}  // namespace
}  // namespace quorvel::harness
