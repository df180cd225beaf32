// HookSet combination rules: every member in order, first answer or every member asked.
#include "kernel/hook.hpp"

#include <gtest/gtest.h>

#include "kernel/compactor.hpp"
#include "kernel/engine_clock.hpp"
#include "kernel/run_awaitable.hpp"

namespace quorvel::kernel {
namespace {

using testing::run;

Message text_message(Role role, std::string text) {
    Message m;
    m.role = role;
    m.text = std::move(text);
    return m;
}

// Records its calls in a shared log and answers when told to.
class ScriptedHook : public Hook {
public:
    // The log is held by reference, so the vector has to outlive the hook. Sharing one vector
    // between hooks is what lets a test compare the order of calls across members.
    ScriptedHook(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}

    // One field feeds check_prompt, status and query. Left unset, each of them returns nullopt,
    // which the set reads as no answer.
    std::optional<std::string> answer;
    std::optional<Continuation> continuation;
    std::optional<RateLimitDecision> decision;
    bool replace_request = false;

    Async<std::optional<std::string>> check_prompt(const std::string& prompt) override {
        log_.push_back(name_ + ":check:" + prompt);
        co_return answer;
    }
    // The method is const but can still append, because log_ is a reference and constness does not
    // reach the vector behind it.
    std::optional<std::string> status() const override {
        log_.push_back(name_ + ":status");
        return answer;
    }
    Async<void> pre_request(Conversation& request, const RoundContext& round) override {
        // The size is logged before this hook adds its own message, so the number shows what
        // earlier members left in the request.
        log_.push_back(name_ + ":pre:" + std::to_string(request.size()) + ":" +
                       std::to_string(round.round));
        if (replace_request) {
            // Assigning a new list discards the whole stored prefix, unlike the other branch,
            // which only adds to the tail.
            request = {text_message(Role::User, "replaced")};
        } else {
            Message reminder;
            reminder.role = Role::User;
            reminder.text = "reminder from " + name_;
            reminder.synthetic = true;
            request.push_back(reminder);
        }
        co_return;
    }
    Async<void> on_request_options(const Conversation&, ChatOptions& options,
                                   const RoundContext&) override {
        // The incoming limit is logged first, then raised by one. Starting from an unset limit,
        // the first hook logs "-" and leaves 1, and the second logs 1 and leaves 2.
        log_.push_back(name_ + ":options:" + (options.max_tokens ? std::to_string(*options.max_tokens) : "-"));
        options.max_tokens = options.max_tokens.value_or(0) + 1;
        co_return;
    }
    // Nothing is logged here. The order of the members can be read from the suffixes they leave on
    // the delta.
    Async<void> on_text_delta(std::string& delta) override {
        delta += name_;
        co_return;
    }
    Async<std::optional<std::string>> query(const Conversation&) override {
        log_.push_back(name_ + ":query");
        co_return answer;
    }
    Async<std::optional<Continuation>> offer_continuation(const Conversation&) override {
        log_.push_back(name_ + ":offer");
        co_return continuation;
    }
    Async<void> on_notice(const std::string& notice) override {
        log_.push_back(name_ + ":notice:" + notice);
        co_return;
    }
    Async<std::optional<RateLimitDecision>> on_rate_limit(const RateLimitInfo& info) override {
        log_.push_back(name_ + ":rate:" + std::to_string(info.attempt));
        co_return decision;
    }

private:
    std::string name_;
    std::vector<std::string>& log_;
};

// With no members, the asking calls must all yield nullopt and the others must leave the
// conversation and the delta as they were.
TEST(HookSet, EmptySetGivesNoAnswers) {
    HookSet set({});
    Hook::Conversation conversation;
    RoundContext round;
    ChatOptions options;
    std::string delta = "d";
    EXPECT_EQ(run(set.check_prompt("p")), std::nullopt);
    EXPECT_EQ(set.status(), std::nullopt);
    EXPECT_EQ(run(set.query(conversation)), std::nullopt);
    EXPECT_EQ(run(set.offer_continuation(conversation)), std::nullopt);
    EXPECT_EQ(run(set.on_rate_limit(RateLimitInfo{})), std::nullopt);
    run(set.on_start(conversation, true));
    run(set.pre_request(conversation, round));
    run(set.on_request_options(conversation, options, round));
    run(set.on_text_delta(delta));
    run(set.on_stop(conversation));
    EXPECT_TRUE(conversation.empty());
    EXPECT_EQ(delta, "d");
}

TEST(HookSet, FirstAnswerEndsTheWalk) {
    std::vector<std::string> log;
    auto a = std::make_shared<ScriptedHook>("a", log);
    auto b = std::make_shared<ScriptedHook>("b", log);
    a->answer = "too vague";
    a->decision = RateLimitDecision{2, 5};
    // The set shares ownership of the hooks, so the test can go on changing a and b through its
    // own pointers after the set is built.
    HookSet set({a, b});
    EXPECT_EQ(run(set.check_prompt("do it")), "too vague");
    EXPECT_EQ(set.status(), "too vague");
    EXPECT_EQ(run(set.on_rate_limit(RateLimitInfo{})), (RateLimitDecision{2, 5}));
    // No entry starts with "b": once a has answered, b is not asked at all. The 1 in "a:rate:1" is
    // the attempt number of a default RateLimitInfo.
    EXPECT_EQ(log, (std::vector<std::string>{"a:check:do it", "a:status", "a:rate:1"}));

    log.clear();
    // Clearing a's answer makes it pass, so the same set now has to walk on to b.
    a->answer.reset();
    a->decision.reset();
    b->answer = "no";
    EXPECT_EQ(run(set.check_prompt("x")), "no");
    EXPECT_EQ(log, (std::vector<std::string>{"a:check:x", "b:check:x"}));
}

TEST(HookSet, EveryMemberAskedFirstAnswerKept) {
    std::vector<std::string> log;
    auto a = std::make_shared<ScriptedHook>("a", log);
    auto b = std::make_shared<ScriptedHook>("b", log);
    // Both members hold answers, so the result shows whose is kept and the log shows who was
    // asked.
    a->continuation = Continuation{"keep going", true, false};
    b->continuation = Continuation{"second", false, true};
    a->answer = "first";
    b->answer = "later";
    HookSet set({a, b});
    EXPECT_EQ(run(set.offer_continuation({})), (Continuation{"keep going", true, false}));
    EXPECT_EQ(run(set.query({})), "first");
    // The entries for b prove that having an answer from a does not stop the walk for
    // offer_continuation and query, in contrast to check_prompt.
    EXPECT_EQ(log, (std::vector<std::string>{"a:offer", "b:offer", "a:query", "b:query"}));
}

// A hook that only answers `query` continues the turn with that text, and sees the conversation.
TEST(HookSet, OfferContinuationDefaultsToTheQueryAnswer) {
    struct FollowUp final : Hook {
        Async<std::optional<std::string>> query(const Conversation& conversation) override {
            // The empty check has to come first, since back() on an empty vector is undefined.
            if (conversation.empty() || conversation.back().role != Role::Assistant) co_return std::nullopt;
            co_return "check the todo list after: " + conversation.back().text;
        }
    };
    auto hook = std::make_shared<FollowUp>();
    HookSet set({hook});
    Hook::Conversation ended{text_message(Role::User, "go"), text_message(Role::Assistant, "done")};
    // Only query is overridden, so this result comes from the base offer_continuation, which
    // passes the conversation to query and wraps the text. The other Continuation fields keep
    // their defaults.
    EXPECT_EQ(run(set.offer_continuation(ended)), (Continuation{"check the todo list after: done"}));
    EXPECT_EQ(run(set.offer_continuation({text_message(Role::User, "go")})), std::nullopt);
    // A plain Hook has no answer to query, so there is nothing to continue with.
    EXPECT_EQ(run(Hook().offer_continuation(ended)), std::nullopt);
}

TEST(HookSet, MembersSeeEarlierChangesInOrder) {
    std::vector<std::string> log;
    auto a = std::make_shared<ScriptedHook>("a", log);
    auto b = std::make_shared<ScriptedHook>("b", log);
    HookSet set({a, b});
    Hook::Conversation stored{text_message(Role::User, "task")};
    // The request is a copy taken before the hooks run. The prefix check at the end needs the
    // untouched original to compare against.
    Hook::Conversation request = stored;
    RoundContext round;
    round.round = 3;
    run(set.pre_request(request, round));
    ChatOptions options;
    run(set.on_request_options(request, options, round));
    std::string delta = "x";
    run(set.on_text_delta(delta));
    run(set.on_notice("boom"));
    // The request grows from 1 to 2 messages between a and b, and the limit goes from unset to 1,
    // so each member works on what the one before it left.
    EXPECT_EQ(log, (std::vector<std::string>{"a:pre:1:3", "b:pre:2:3", "a:options:-", "b:options:1",
                                             "a:notice:boom", "b:notice:boom"}));
    EXPECT_EQ(request.size(), 3u);
    EXPECT_EQ(options.max_tokens, 2u);
    EXPECT_EQ(delta, "xab");
    EXPECT_TRUE(is_unchanged_prefix(stored, request));
}

TEST(HookSet, ReplacingPreRequestIsDetected) {
    std::vector<std::string> log;
    auto a = std::make_shared<ScriptedHook>("a", log);
    a->replace_request = true;
    HookSet set({a});
    // Two messages are stored but the hook leaves one, so the outgoing request no longer begins
    // with the stored conversation.
    Hook::Conversation stored{text_message(Role::User, "task"), text_message(Role::Assistant, "ok")};
    Hook::Conversation request = stored;
    run(set.pre_request(request, RoundContext{}));
    EXPECT_FALSE(is_unchanged_prefix(stored, request));
    EXPECT_EQ(request.front().text, "replaced");  // the request still goes out as changed
    EXPECT_EQ(pre_request_prefix_notice(stored.size()),
              "pre_request is not append-only: the outgoing prefix diverges from the 2 stored "
              "message(s) — this poisons the provider prefix cache for this request (a "
              "pre_request hook may only APPEND tail reminders)");
}

TEST(HookSet, NestedSetsBehaveAsOneHook) {
    std::vector<std::string> log;
    auto a = std::make_shared<ScriptedHook>("a", log);
    auto b = std::make_shared<ScriptedHook>("b", log);
    b->answer = "inner";
    // A HookSet can be a member because it is itself a Hook. The inner set reports b's answer as
    // its own, which ends the outer walk before c, so c is missing from the log.
    auto inner = std::make_shared<HookSet>(std::vector<HookHandle>{a, b});
    auto c = std::make_shared<ScriptedHook>("c", log);
    HookSet outer({inner, c});
    EXPECT_EQ(run(outer.check_prompt("p")), "inner");
    EXPECT_EQ(log, (std::vector<std::string>{"a:check:p", "b:check:p"}));
}

TEST(ElapsedClock, WholeMillisecondsSinceCreation) {
    ManualClock clock;
    // Advancing before the ElapsedClock exists shows that it counts from its own creation and not
    // from the clock's zero.
    clock.advance(std::chrono::seconds(5));
    ElapsedClock elapsed(clock);
    EXPECT_EQ(elapsed.now_ms(), 0u);
    clock.advance(std::chrono::microseconds(2999));
    // 2999 microseconds give 2, not 3: partial milliseconds are cut off, not rounded.
    EXPECT_EQ(elapsed.now_ms(), 2u);
}

TEST(NoopCompactor, NeverAsksAndAnswersAnEmptyPlan) {
    std::vector<Message> conversation(3);
    // The state is almost full, 990 of 1000 or 0.99, so a tier of 0 shows that the compactor
    // ignores how full the conversation is.
    CompactionState full{conversation, 1000, 990, 0.99};
    NoopCompactor compactor;
    EXPECT_EQ(compactor.tier(full), 0);
    auto plan = run(compactor.compact(full));
    ASSERT_TRUE(plan.has_value());
    EXPECT_FALSE(plan->summary.has_value());
    EXPECT_TRUE(plan->replacements.empty());
    EXPECT_EQ(plan->remove_until, 0u);
    // Applying the empty plan must count as no compaction, so a caller can pass it on without a
    // special case.
    auto outcome = message::apply_compaction(conversation, 7, *plan, 0);
    EXPECT_FALSE(outcome.compacted);
}

}  // namespace
}  // namespace quorvel::kernel
