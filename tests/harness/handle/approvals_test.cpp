// The handle's approvals: grants, the automatic switch, the driver's answers, project rules, and
// the questions and decisions recorded in the session.
#include "harness/handle/approvals.hpp"

#include <ostream>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "harness/fixture.hpp"
#include "harness/handle/questions.hpp"
#include "harness/handle/session_questions.hpp"
#include "harness/host_services.hpp"
#include "plexus/scope.hpp"

namespace quorvel::plexus {
// An empty `refusal` means approved, so comparing that one field compares both the outcome and the
// refusal text. Both functions sit in Verdict's own namespace because GoogleTest finds them by
// argument-dependent lookup.
bool operator==(const Verdict& a, const Verdict& b) { return a.refusal == b.refusal; }
void PrintTo(const Verdict& verdict, std::ostream* out) { *out << (verdict.refusal ? "refused: " + *verdict.refusal : "approved"); }
}  // namespace quorvel::plexus

namespace quorvel::harness::handle {
namespace {

using namespace testing;
using kernel::session::AboutCall;
using kernel::session::Answer;
using kernel::session::Question;
using nlohmann::json;

// A tool whose approval traits the test sets.
class GatedTool final : public kernel::AgentTool {
public:
    // The traits ignore the call's arguments. A test can therefore pair the key "make" with the
    // default `ls` arguments, and it is the key that decides which grant applies.
    GatedTool(std::string name, bool mutating, std::string key, std::optional<std::string> family)
        : name_(std::move(name)), mutating_(mutating), key_(std::move(key)), family_(std::move(family)) {}

    std::string name() const override { return name_; }
    std::string description() const override { return "gated"; }
    nlohmann::ordered_json input_schema() const override { return nlohmann::ordered_json::object(); }
    bool is_mutating(std::string_view) const override { return mutating_; }
    std::string permission_key(std::string_view) const override { return key_; }
    std::optional<std::string> grant_scope(std::string_view) const override { return family_; }
    // The tests look only at the verdict, so an empty result is enough here.
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        co_return kernel::ToolResult{};
    }

private:
    std::string name_;
    bool mutating_;
    std::string key_;
    std::optional<std::string> family_;
};

// The tool name and the key together form the grant: bash("ls") is remembered as "bash::ls", and a
// grant for its whole family as "bash::*". Passing nullopt makes a tool that has no family to
// allow.
kernel::ToolHandle bash(std::string key, std::optional<std::string> family = "bash") {
    return std::make_shared<GatedTool>("bash", /*mutating=*/true, std::move(key), std::move(family));
}

// Grants kept by the host instead of the handle. Lookup is by the exact string, so a stored
// "bash::*" matches only when that very key is asked for.
class HostGrants final : public Grants {
public:
    std::set<std::string> keys;
    bool is_granted(std::string_view key) const override { return keys.contains(std::string(key)); }
    void grant(std::string key) override { keys.insert(std::move(key)); }
};

class HostModes final : public plexus::Modes {
public:
    // Public and changeable, so that a test can switch it off after the service has been filled in
    // and see the next call behave differently.
    bool automatic = true;
    bool plan() const override { return false; }
    bool accept_edits() const override { return false; }
    bool automatic_approval() const override { return automatic; }
};

// A rule store whose answers are set by the test and which counts how often it is used. `reason`
// and `proposal` are what it hands out; `proposed` and `saved` show which calls reached it.
class RuleStore final : public ProjectRuleStore {
public:
    std::optional<std::string> reason;
    std::optional<plexus::ProjectRuleProposal> proposal;
    std::optional<std::string> save_error;
    int proposed = 0;
    std::vector<plexus::ProjectRuleProposal> saved;

    std::optional<std::string> note(const kernel::ToolCall&) override { return reason; }
    async::Task<std::optional<plexus::ProjectRuleProposal>> propose(kernel::ToolCall) override {
        ++proposed;
        co_return proposal;
    }
    async::Task<Result<void>> save(kernel::ToolCall, plexus::ProjectRuleProposal rule) override {
        // Recorded before the error is looked at, so `saved` counts attempts, including those that
        // fail.
        saved.push_back(rule);
        if (save_error) co_return Error(*save_error);
        co_return ok();
    }
};

// The test thread plays the driver while the approval runs as a task on `rt`. A call is started,
// its request is read from `channel`, the answer goes in through `shared`, and only then is the
// verdict waited for.
class HandleApprovalTest : public HarnessFixture {
protected:
    async::Runtime rt{async::RuntimeOptions{2}};
    std::pair<EventSender, EventReceiver> channel = async::make_unbounded_channel<frontend::FrontEndEvent>();
    std::shared_ptr<HandleShared> shared;
    std::shared_ptr<plexus::Approver> approver;
    AgentRef lead;

    void SetUp() override {
        HarnessFixture::SetUp();
        // Created after the base SetUp, which puts the registry in place, and before the approver
        // is used, because questions are recorded in this agent's session.
        lead = make("lead");
        // A turn other than the initial one, so the records expected below carry 3 and show that
        // the turn is taken from the session.
        lead->session()->advance_turn(3);
        shared = std::make_shared<HandleShared>(channel.first, root, std::chrono::seconds(0));
        approver = approval_service(shared);
    }

    // Starts an approval and returns without waiting, which leaves this thread free to answer the
    // question. Without `from` the call comes from the lead. The call id is fixed at "c1" and
    // shows up as `call_id` in the payload.
    async::OneshotReceiver<plexus::Verdict> start(const kernel::ToolHandle& tool, std::string args = R"({"command":"ls"})",
                                                  const AgentRef& from = nullptr) {
        const AgentRef& agent = from ? from : lead;
        auto [sender, receiver] = async::make_oneshot<plexus::Verdict>();
        // The approval runs with the agent's context as the current one; that is how the approver
        // learns who is calling, since approve() itself is given just the call and the tool.
        rt.spawn(run_scoped(agent->context(), approver->approve(kernel::ToolCall{"c1", tool->name(), std::move(args)}, tool),
                            std::move(sender)));
        // The explicit move is needed because a structured binding is not moved implicitly on
        // return.
        return std::move(receiver);
    }
    // Blocks until the verdict is there, so a question has to be answered first. If the sender
    // goes away without a value, the test fails and gets the refusal "lost", which equals neither
    // of the expected constants.
    plexus::Verdict wait(async::OneshotReceiver<plexus::Verdict>& receiver) {
        auto got = rt.block_on(receiver.recv());
        EXPECT_TRUE(got);
        return got ? *got : plexus::Verdict::refused("lost");
    }
    // Polls rather than awaiting the channel: the driver side needs no task of its own.
    frontend::Request next_request() {
        // Waits for as long as it takes, so call this only where a question is expected.
        std::optional<frontend::FrontEndEvent> event;
        while (!(event = channel.second.try_recv())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Another kind of event fails the test, and an empty request is returned so that the
        // caller can go on.
        auto* request = std::get_if<frontend::Request>(&*event);
        EXPECT_NE(request, nullptr);
        return request ? *request : frontend::Request{};
    }
    // Takes an event out of the channel if there is one, so a later next_request() would not see
    // it.
    bool no_event_waiting() { return !channel.second.try_recv(); }

    // One approval, answered by the driver with `answer`; the request it saw goes to `seen`.
    plexus::Verdict decide(const kernel::ToolHandle& tool, json answer, frontend::Request* seen = nullptr,
                           std::string args = R"({"command":"ls"})") {
        auto verdict = start(tool, std::move(args));
        // The question must be read before it can be answered, because the answer is matched by
        // the id found in the request.
        frontend::Request request = next_request();
        EXPECT_EQ(request.kind, "approval");
        EXPECT_TRUE(shared->answer_question(request.question_id, std::move(answer)));
        if (seen) *seen = request;
        return wait(verdict);
    }
    // Without a question: nothing reaches the driver.
    plexus::Verdict settle(const kernel::ToolHandle& tool, std::string args = R"({"command":"ls"})") {
        auto verdict = start(tool, std::move(args));
        // The verdict is awaited first: looking at the channel earlier could miss a request that
        // the task had yet to send.
        plexus::Verdict got = wait(verdict);
        EXPECT_TRUE(no_event_waiting());
        return got;
    }

    // The questions and answers in the agent's log, in log order. Other events are left out, so
    // tests can count on a pair for one recorded approval.
    static std::vector<SessionEvent> questions_in(const AgentRef& agent) {
        std::vector<SessionEvent> out;
        for (LogRecord& r : session::log_events(*agent->session()))
            if (std::holds_alternative<ev::Asked>(r.event) || std::holds_alternative<ev::Answered>(r.event))
                out.push_back(std::move(r.event));
        return out;
    }
    std::optional<std::string> last_answer(const AgentRef& agent) {
        auto events = questions_in(agent);
        // "(none)" stands for a log that does not end in an answer. It keeps that case apart from
        // an answer recorded without a value, which comes back as nullopt.
        if (events.empty() || !std::holds_alternative<ev::Answered>(events.back())) return "(none)";
        return std::get<ev::Answered>(events.back()).answer;
    }
};

const plexus::Verdict kApproved = plexus::Verdict::approved();
// The text contains the tool's name, so this constant fits only tools called `bash`, whatever
// their key or family.
const plexus::Verdict kNotApproved = plexus::Verdict::refused("`bash` was not approved");

TEST_F(HandleApprovalTest, ACallThatChangesNothingIsNeverAsked) {
    // Neither a grant nor automatic approval is in place here, so being non-mutating is what gets
    // the call approved.
    auto reader = std::make_shared<GatedTool>("read_file", /*mutating=*/false, "", std::nullopt);
    EXPECT_EQ(settle(reader), kApproved);
    EXPECT_TRUE(questions_in(lead).empty());
}

TEST_F(HandleApprovalTest, EveryAnswerOfTheDriver) {
    // `answer` is what the driver sends, `verdict` what the caller gets, `recorded` the word
    // written to the session, and `grants` the handle's complete set of grants afterwards.
    struct Case {
        std::string name;
        kernel::ToolHandle tool;
        json answer;
        plexus::Verdict verdict;
        std::string recorded;
        std::set<std::string> grants;
    };
    // The recorded word can differ from the one sent. "allow" with `remember` is recorded as
    // "allow_always", and with the scope "all" as "allow_always_all". A scope other than "all"
    // falls back to the single key, so "x" still grants just "bash::ls". Whatever cannot be
    // honoured as sent, such as "all" for a tool without a family, ends as "deny" and grants
    // nothing.
    const std::vector<Case> cases{
        {"allow once", bash("ls"), {{"decision", "allow"}}, kApproved, "allow", {}},
        {"allow remembered", bash("ls"), {{"decision", "allow"}, {"remember", true}}, kApproved, "allow_always", {"bash::ls"}},
        {"allow always", bash("ls"), {{"decision", "allow_always"}}, kApproved, "allow_always", {"bash::ls"}},
        {"allow with another scope", bash("ls"), {{"decision", "allow"}, {"remember", true}, {"grant_scope", "x"}},
         kApproved, "allow_always", {"bash::ls"}},
        {"allow all", bash("ls"), {{"decision", "allow"}, {"remember", true}, {"grant_scope", "all"}}, kApproved,
         "allow_always_all", {"bash::*"}},
        {"allow all without a family", bash("ls", std::nullopt),
         {{"decision", "allow"}, {"remember", true}, {"grant_scope", "all"}}, kNotApproved, "deny", {}},
        {"deny", bash("ls"), {{"decision", "deny"}}, kNotApproved, "deny", {}},
        {"no decision", bash("ls"), json::object(), kNotApproved, "deny", {}},
        {"null", bash("ls"), json(nullptr), kNotApproved, "deny", {}},
        {"unknown word", bash("ls"), {{"decision", "always_allow"}}, kNotApproved, "deny", {}},
        {"save without an offered rule", bash("ls"), {{"decision", "allow"}, {"save_project_rule", true}},
         plexus::Verdict::refused("Project rule was not saved; command not approved: this approval did not offer "
                                  "saving a project rule"),
         "deny", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one handle. Without this, the "bash::ls" left by "allow remembered"
        // would approve the next case without a question, and decide() would wait for a request
        // that does not come.
        shared->grants.lock()->clear();
        EXPECT_EQ(decide(c.tool, c.answer), c.verdict);
        EXPECT_EQ(last_answer(lead), c.recorded);
        EXPECT_EQ(*shared->grants.lock(), c.grants);
    }
}

TEST_F(HandleApprovalTest, TheQuestionPayloadAndRecords) {
    auto tool = bash("ls");
    frontend::Request request;
    EXPECT_EQ(decide(tool, {{"decision", "allow"}}, &request), kApproved);
    // Comparing the dumped text checks the order of the fields too. The arguments travel as a
    // string, hence the escaped quotes. `reason` is null because no rule store is filled in, and
    // `allow_all_bash` is true because the tool has a family.
    EXPECT_EQ(request.payload.get().dump(),
              R"({"call_id":"c1","tool":"bash","args":"{\"command\":\"ls\"}","reason":null,"allow_all_bash":true})");

    // The family provides the third option, and the grant key that "always allow" would store is
    // kept with the call. The asker is empty because the lead itself made the call.
    const Question expected{"Allow `bash` to run?",
                            {{"allow", "allow once"},
                             {"allow_always", "always allow"},
                             {"allow_always_all", "allow all bash this session"},
                             {"deny", "deny"}},
                            std::nullopt,
                            AboutCall{"bash", R"({"command":"ls"})", "bash::ls"}};
    // Nobody fills `user-questions` here, so nobody is named as the one who decided.
    EXPECT_EQ(questions_in(lead), (std::vector<SessionEvent>{ev::Asked{3, expected}, ev::Answered{3, "allow", "nobody"}}));

    // With the handle's questions in the tree, the driver decided.
    auto questions = questions_service(shared);
    // The approver already exists at this point, and the second decision below still names the
    // driver, so the seam is looked up when a call is decided.
    auto filled = plexus::service::fill<plexus::seams::UserQuestionsSeam>(root, questions);
    ASSERT_TRUE(filled);
    EXPECT_EQ(decide(bash("rm"), {{"decision", "deny"}}), kNotApproved);
    // Only the last record is compared, since the log still holds the pair from the first
    // decision.
    EXPECT_EQ(questions_in(lead).back(), SessionEvent(ev::Answered{3, "deny", "the connected driver"}));
}

TEST_F(HandleApprovalTest, GrantsCoverLaterCallsWithoutAQuestion) {
    EXPECT_EQ(decide(bash("ls"), {{"decision", "allow_always"}}), kApproved);
    // The count is taken after the first decision, so that the settled call can be shown to add
    // nothing to it.
    const std::size_t recorded = questions_in(lead).size();
    EXPECT_EQ(settle(bash("ls")), kApproved);
    EXPECT_EQ(questions_in(lead).size(), recorded);  // a granted call records nothing

    // Another key is asked about; a family grant then covers every key of the family.
    EXPECT_EQ(decide(bash("rm"), {{"decision", "allow"}, {"remember", true}, {"grant_scope", "all"}}), kApproved);
    // "make" was never asked about; "bash::*" from the previous answer covers it.
    EXPECT_EQ(settle(bash("make")), kApproved);
    // The tool is still named `bash` but belongs to the family "pwsh". That it is asked about
    // shows that a family grant follows the family and not the tool's name.
    auto other_family = bash("make", "pwsh");
    EXPECT_EQ(decide(other_family, {{"decision", "deny"}}), kNotApproved);
}

TEST_F(HandleApprovalTest, TheNeverGrantKeyIsAskedEveryTime) {
    // With this key there is nothing to remember, and without a family there is no wider grant to
    // fall back on.
    auto tool = bash(std::string(kernel::kNeverGrant), std::nullopt);
    frontend::Request request;
    EXPECT_EQ(decide(tool, {{"decision", "allow_always"}}, &request), kApproved);
    // The driver may send "allow_always" although it was not among the options; it is approved for
    // this call and leaves no grant behind.
    EXPECT_TRUE(shared->grants.lock()->empty());
    auto events = questions_in(lead);
    ASSERT_FALSE(events.empty());
    const Question& asked = std::get<ev::Asked>(events.front()).question;
    // Both remembering options are missing, leaving a choice about this one call.
    EXPECT_EQ(asked.options, (std::vector<Answer>{{"allow", "allow once"}, {"deny", "deny"}}));
    EXPECT_EQ(asked.about->grant, std::nullopt);
    EXPECT_EQ(request.payload.get()["allow_all_bash"], false);
    // Asked again: the "always" answer allowed only the one call.
    EXPECT_EQ(decide(tool, {{"decision", "allow"}}), kApproved);
}

TEST_F(HandleApprovalTest, TheHostsGrantsReplaceTheHandlesOwn) {
    auto grants = std::make_shared<HostGrants>();
    // The host's set uses the same form of key as the handle's own, so this entry alone approves
    // bash("ls").
    grants->keys.insert("bash::ls");
    auto filled = plexus::service::fill<seams::GrantsSeam>(root, grants);
    ASSERT_TRUE(filled);
    EXPECT_EQ(settle(bash("ls")), kApproved);
    EXPECT_EQ(decide(bash("rm"), {{"decision", "allow_always"}}), kApproved);
    EXPECT_EQ(grants->keys, (std::set<std::string>{"bash::ls", "bash::rm"}));
    // The new grant went to the host only. Were it kept here as well, there would be two sets that
    // could disagree.
    EXPECT_TRUE(shared->grants.lock()->empty());
}

TEST_F(HandleApprovalTest, AutomaticApprovalAsksNobodyButIsRecorded) {
    // `automatic` starts out true, so this service approves as soon as it is filled in.
    auto modes = std::make_shared<HostModes>();
    auto filled = plexus::service::fill<plexus::seams::ModesSeam>(root, modes);
    ASSERT_TRUE(filled);
    EXPECT_EQ(settle(bash("ls")), kApproved);
    auto events = questions_in(lead);
    // Stops the test here if the count is off, because the lines below index into the events.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ev::Asked>(events[0]));
    EXPECT_EQ(events[1], SessionEvent(ev::Answered{3, "allow", "auto mode"}));

    // The same key is asked about again, which shows that the automatic "allow" was not remembered
    // as a grant.
    modes->automatic = false;
    EXPECT_EQ(decide(bash("ls"), {{"decision", "deny"}}), kNotApproved);
}

TEST_F(HandleApprovalTest, AProjectRuleCanBeOfferedAndSaved) {
    auto store = std::make_shared<RuleStore>();
    // The note and the proposal are independent: the note becomes the payload's `reason`, and the
    // proposal adds the offer to save a rule.
    store->reason = "touches the build";
    store->proposal = plexus::ProjectRuleProposal{"Bash(make)", "/w/.quorvel/settings.local.json"};
    auto filled = plexus::service::fill<seams::ProjectRuleStoreSeam>(root, store);
    ASSERT_TRUE(filled);

    frontend::Request request;
    EXPECT_EQ(decide(bash("make"), {{"decision", "allow"}, {"save_project_rule", true}}, &request), kApproved);
    EXPECT_EQ(request.payload.get()["reason"], "touches the build");
    // The raw strings use the delimiter `j` because the text contains a closing parenthesis
    // followed by a quote, after "Bash(make", which would end a plain raw string.
    EXPECT_EQ(request.payload.get().dump(),
              R"j({"call_id":"c1","tool":"bash","args":"{\"command\":\"ls\"}","reason":"touches the build",)j"
              R"j("allow_all_bash":true,"project_rule":{"rule":"Bash(make)","file":"/w/.quorvel/settings.local.json"}})j");
    EXPECT_EQ(store->saved.size(), 1u);
    EXPECT_EQ(last_answer(lead), "allow_project");
    const auto events = questions_in(lead);
    const Question& asked = std::get<ev::Asked>(events.front()).question;
    // The prompt is put together line by line: the question, the store's note, the exact rule, the
    // file it goes to, and a notice of when saved rules take effect.
    EXPECT_EQ(asked.prompt,
              "Allow `bash` to run?\ntouches the build\nSave exact rule: Bash(make)\nFile: "
              "/w/.quorvel/settings.local.json\nSaved rules apply after reload or in a new session; this call is "
              "approved once.");
    EXPECT_EQ(asked.options.back(), (Answer{"allow_project", "Approve and save exact project rule"}));
    // Saving a rule approves this call and grants nothing for the session. The cases below depend
    // on it, since bash("make") has to be asked about again.
    EXPECT_TRUE(shared->grants.lock()->empty());

    struct Case {
        std::string name;
        kernel::ToolHandle tool;
        json answer;
        std::optional<std::string> save_error;
        std::string refusal;
    };
    // In these cases the call is refused with a message about the rule instead of the plain
    // refusal. A failing store adds its own error text. "deny" combined with a request to save
    // gets the same message as a call that was offered no rule.
    const std::vector<Case> refused{
        {"the store fails", bash("make"), {{"decision", "allow"}, {"save_project_rule", true}}, "disk full", "disk full"},
        {"denied", bash("make"), {{"decision", "deny"}, {"save_project_rule", true}}, std::nullopt,
         "this approval did not offer saving a project rule"},
        {"no family, no proposal", bash("make", std::nullopt), {{"decision", "allow"}, {"save_project_rule", true}},
         std::nullopt, "this approval did not offer saving a project rule"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // Set for each case, so that "disk full" does not carry over to the ones after it.
        store->save_error = c.save_error;
        EXPECT_EQ(decide(c.tool, c.answer),
                  plexus::Verdict::refused("Project rule was not saved; command not approved: " + c.refusal));
        EXPECT_EQ(last_answer(lead), "deny");
    }
    // One attempt from the successful save above and one from "the store fails" make two.
    EXPECT_EQ(store->saved.size(), 2u);  // only the failing store was asked to save
    // The first approval, "the store fails" and "denied" asked for a proposal, which makes three;
    // the tool without a family did not.
    EXPECT_EQ(store->proposed, 3);      // never for a call without a family

    // The never-grant key gets no proposal either, but still the store's note.
    EXPECT_EQ(decide(bash(std::string(kernel::kNeverGrant)), {{"decision", "allow"}}, &request), kApproved);
    // This tool does have the family "bash", so it is the key alone that keeps the count at three.
    EXPECT_EQ(store->proposed, 3);
    EXPECT_FALSE(request.payload.get().contains("project_rule"));
    EXPECT_EQ(request.payload.get()["reason"], "touches the build");
}

TEST_F(HandleApprovalTest, AMembersCallIsRecordedInTheLeadsSession) {
    // The name has two parts, and the prompt and the asker below use just the last one, "helper".
    AgentRef member = make("team/helper", "lead");
    // start() is used directly because decide() makes its calls from the lead.
    auto verdict = start(bash("ls"), R"({"command":"ls"})", member);
    EXPECT_TRUE(shared->answer_question(next_request().question_id, json{{"decision", "allow"}}));
    EXPECT_EQ(wait(verdict), kApproved);
    EXPECT_TRUE(questions_in(member).empty());
    auto events = questions_in(lead);
    ASSERT_EQ(events.size(), 2u);
    const Question& asked = std::get<ev::Asked>(events[0]).question;
    EXPECT_EQ(asked.prompt, "Allow `bash` to run, asked for by `helper`?");
    EXPECT_EQ(asked.asker, "helper");
    // Turn 3 is the lead's turn, as set in SetUp: the record follows the session it is written to,
    // not the one the call came from.
    EXPECT_EQ(events[1], SessionEvent(ev::Answered{3, "allow", "nobody"}));

    // A member whose lead is gone still asks, but nothing is recorded anywhere.
    AgentRef orphan = make("team/orphan", "gone");
    auto orphaned = start(bash("rm"), R"({"command":"rm"})", orphan);
    EXPECT_TRUE(shared->answer_question(next_request().question_id, json{{"decision", "allow"}}));
    EXPECT_EQ(wait(orphaned), kApproved);
    EXPECT_TRUE(questions_in(orphan).empty());
    // Still the pair from the first member's call, so the orphan's question did not end up with an
    // unrelated lead.
    EXPECT_EQ(questions_in(lead).size(), 2u);
}

TEST_F(HandleApprovalTest, WithoutADriverTheCallIsRefusedAtOnce) {
    shared->close_driver();
    // settle() also checks that no request was sent, so a closed driver is noticed before the
    // question goes out.
    EXPECT_EQ(settle(bash("ls")), kNotApproved);
    // The refusal is recorded like a driver's own "deny", so the log shows that the call did not
    // go ahead.
    EXPECT_EQ(last_answer(lead), "deny");
}

TEST_F(HandleApprovalTest, RecordsOutsideAnAgentGoToTheFirstLead) {
    // Outside any agent's realm the first agent without a parent records it.
    session::commit_asked(root, Question{"q", {}, {}, {}});
    // A question can end without an answer. It is recorded all the same, with nullopt in place of
    // a word.
    session::commit_answered(root, std::nullopt);
    EXPECT_EQ(questions_in(lead), (std::vector<SessionEvent>{ev::Asked{3, Question{"q", {}, {}, {}}},
                                                             ev::Answered{3, std::nullopt, "nobody"}}));
    // SetUp fills the agents only into the fixture's own root, so this second root has none. The
    // call passes by returning normally.
    auto empty = plexus::context::new_root_context({}, {});
    session::commit_asked(empty.root_context(), Question{"q", {}, {}, {}});  // no `agents` seam: nothing to do
}

}  // namespace
}  // namespace quorvel::harness::handle
