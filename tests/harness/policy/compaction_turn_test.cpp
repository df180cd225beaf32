// History compaction in whole turns over the wire: compact-and-retry on context-length refusals, the
// check before sending, the proactive trigger once per kind and turn, and the providers' summaries.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "harness/plugins/compaction_plan.hpp"
#include "harness/plugins/compaction_rows.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "plexus/service.hpp"
#include "policy_support.hpp"
#include "../scripted.hpp"

namespace quorvel::harness {
namespace compaction_turn_test {

using namespace std::chrono_literals;
using kernel::session::NoticeKind;
using test_peers::ScriptedReply;
namespace sse = test_peers::chat_sse;
namespace tev = kernel::session::ev;

// A refusal as a chat endpoint words it, with both the error code and the readable message. The
// retry test looks for "maximum context length" in the final outcome to show that this text came
// through.
ScriptedReply too_long() {
    return ScriptedReply::json(400, R"({"error":{"message":"This model's maximum context length is 128000 tokens.",)"
                                    R"("type":"invalid_request_error","code":"context_length_exceeded"}})");
}

// The prompt count in the usage block is the number the proactive trigger compares with its
// threshold before a later request, so tests set the context pressure here and not through the
// length of the text.
ScriptedReply reply_with_usage(const std::string& text, std::uint32_t prompt) {
    return sse::reply({sse::content(text), sse::finish("stop"), sse::usage(prompt, 10, 0), sse::done()});
}

// A reply that calls the echo tool makes the turn send a second request with the result. This is
// how a test gets two chances to compact inside one turn.
ScriptedReply calls_echo(std::uint32_t prompt) {
    return sse::reply({sse::tool_fragment(0, "call_1", "echo", "{}"), sse::finish("tool_calls"),
                       sse::usage(prompt, 10, 0), sse::done()});
}

// A provider that always finds something: it rewrites the person's newest message to "shorter N".
class ScriptedCompaction final : public CompactionProvider {
public:
    std::string describe() const override { return "scripted"; }
    // Stores the request, then answers with one rewrite and an empty summary. The number in the
    // text is the count of calls so far, so a later request shows which compaction its history
    // came from.
    async::Task<std::optional<CompactionFacts>> compact(AgentRef agent, CompactionRequest request) override {
        std::size_t n = 0;
        {
            // The lock covers only the list and the count taken from it. It is released before the
            // session log is walked.
            std::lock_guard lock(mutex_);
            seen_.push_back(request);
            n = seen_.size();
        }
        // The walk runs to the end and keeps the last match, so the newest user message is the one
        // rewritten.
        std::uint64_t user_seq = 0;
        for (const LogRecord& r : session::log_events(*agent->session()))
            if (std::holds_alternative<tev::UserMessage>(r.event)) user_seq = r.seq;
        co_return CompactionFacts{"", {{user_seq, "shorter " + std::to_string(n)}}, std::nullopt, 0, 0};
    }
    // The trigger asks this before compacting, and the answer decides whether a Compacting notice
    // is logged. Tests set `with_model` before mounting the row, because it is read without the
    // mutex.
    bool will_summarize(const Agent&, const CompactionRequest&) const override { return with_model; }

    // Returns a copy made under the lock, so a caller can go through it without holding the mutex.
    std::vector<CompactionRequest> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    bool with_model = false;

private:
    mutable std::mutex mutex_;
    std::vector<CompactionRequest> seen_;
};

// Fills the seam with `provider` and, with a threshold, installs the proactive trigger.
std::shared_ptr<plexus::Plugin> scripted_row(std::shared_ptr<ScriptedCompaction> provider,
                                             std::optional<float> threshold = std::nullopt,
                                             std::optional<std::uint32_t> token_limit = std::nullopt) {
    // The lambda captures by value because the row is mounted after this function has returned,
    // when references to its parameters would be gone.
    return policy::make_row({"scripted-compaction", "scripted", {}, {}, {"compaction"}},
                            [=](plexus::Context ctx, const plexus::RowConfig&) -> plexus::Async<Result<void>> {
                                // The seam is filled first. If that fails, the mount returns the
                                // error and no trigger is installed.
                                auto filled = plexus::service::fill<plexus::seams::Compaction>(ctx, provider);
                                if (!filled) co_return std::move(filled).error();
                                if (threshold) compaction::pressure_policy(ctx, *threshold, token_limit);
                                co_return ok();
                            });
}

// Each test calls `start` to get a session over the scripted server, mounts the rows it needs,
// queues replies and sends prompts. It then reads the outcome from the session's notices and from
// the request bodies the server received.
class CompactionTurns : public ::testing::Test {
protected:
    test_peers::ScriptedModelServer server;
    // An empty environment, so variables set on the machine running the tests have no influence.
    EnvSnapshot env = EnvSnapshot::from_map({});
    std::shared_ptr<ScriptedCompaction> provider = std::make_shared<ScriptedCompaction>();
    // Null until `start` has run. It is declared after the server, the environment and the
    // provider, so it is destroyed before them.
    std::unique_ptr<testing::WireTurn> harness;

    // A second call replaces the session but not the server, whose list of requests keeps growing.
    // Tests that start more than once count from a saved size.
    void start(std::uint32_t window = 128'000) {
        harness = std::make_unique<testing::WireTurn>(
            testing::chat_provider(server, env, /*vision=*/false, window),
            std::vector<std::shared_ptr<kernel::AgentTool>>{testing::echo_tool("echo")}, LoopRow{}, "compaction");
    }
    std::vector<std::pair<NoticeKind, std::string>> notices() const {
        std::vector<std::pair<NoticeKind, std::string>> out;
        for (const auto& n : harness->logged<tev::Notice>()) out.emplace_back(n.notice, n.detail);
        return out;
    }
    // `request` counts from the server's first request, not from the current session's. An index
    // out of range or a content that is not a plain string throws, which fails the test.
    std::string last_user_text(std::size_t request) const {
        const auto body = nlohmann::json::parse(server.requests().at(request).body);
        std::string text;
        for (const auto& m : body.at("messages"))
            if (m.at("role") == "user") text = m.at("content").get<std::string>();
        return text;
    }
};

TEST_F(CompactionTurns, ThreeContextLengthRefusalsAreCompactedAndRetriedAndAFourthIsReturnedUnchanged) {
    for (bool fourth : {false, true}) {
        SCOPED_TRACE(fourth ? "four refusals" : "three refusals, then an answer");
        // A new provider starts the count at 1 again. With the old one the second round would
        // produce "shorter 4" to "shorter 6".
        provider = std::make_shared<ScriptedCompaction>();
        start();
        ASSERT_TRUE(harness->mount(scripted_row(provider)));
        ASSERT_TRUE(harness->mount(policy::compaction_overflow_row()));
        for (int i = 0; i < 3; ++i) server.push(too_long());
        server.push(fourth ? too_long() : testing::chat_text("fits now"));
        const std::size_t sent_before = server.requests().size();
        TurnOutcome out = harness->send("summarise the whole repository");

        // One first attempt and three retries. In the round with a fourth refusal the number is
        // the same, so that refusal leads to no further request and, as the next check shows, to
        // no further compaction.
        ASSERT_EQ(server.requests().size() - sent_before, 4u);
        const auto seen = provider->seen();
        ASSERT_EQ(seen.size(), 3u);
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const auto* overflow = std::get_if<OverflowCompaction>(&seen[i].kind);
            ASSERT_NE(overflow, nullptr);
            // Attempts count from 0 in the request but from 1 in the notice, so attempt 0 is
            // reported as (1/3).
            EXPECT_EQ(overflow->attempt, i);
            EXPECT_EQ(seen[i].window, 128'000u);
        }
        EXPECT_EQ(notices(), (std::vector<std::pair<NoticeKind, std::string>>{
                                 {NoticeKind::OverflowCompacted, "context overflow; compacted (1/3)"},
                                 {NoticeKind::OverflowCompacted, "context overflow; compacted (2/3)"},
                                 {NoticeKind::OverflowCompacted, "context overflow; compacted (3/3)"}}));
        // Each retry carries the history as rebuilt after its compaction.
        EXPECT_EQ(last_user_text(sent_before), "summarise the whole repository");
        EXPECT_EQ(last_user_text(sent_before + 3), "shorter 3");
        if (fourth) {
            EXPECT_EQ(out.stop, kernel::StopReason::ProviderError);
            const std::string message = out.message.value_or("");
            EXPECT_NE(message.find("maximum context length"), std::string::npos) << message;
            // The outcome must carry the provider's own message, with nothing added about the
            // compactions that were tried.
            EXPECT_EQ(message.find("compact"), std::string::npos) << "returned unchanged: " << message;
        } else {
            EXPECT_EQ(out.stop, kernel::StopReason::Stopped) << out.message.value_or("");
            EXPECT_EQ(out.reply, "fits now");
        }
    }
}

TEST_F(CompactionTurns, ARequestOverTheBudgetWithNoProviderIsNotSent) {
    start(20'000);  // the need exceeds the window, so the budget is the whole window
    ASSERT_TRUE(harness->mount(policy::compaction_overflow_row()));
    // Only system and user messages: no check, the request goes out however large.
    server.push(testing::chat_text("hello"));
    // The 81,000 characters are there for the second send: from then on they are part of the
    // history, which also holds an assistant reply, so the check applies.
    ASSERT_EQ(harness->send(std::string(81'000, 'q')).reply, "hello");

    // No reply is queued for this prompt, because the turn must end before anything goes over the
    // wire.
    TurnOutcome out = harness->send("and now?");
    EXPECT_EQ(out.stop, kernel::StopReason::ProviderError);
    EXPECT_EQ(out.message.value_or(""),
              "The request still exceeds the usable context window after safe compaction (no compaction provider is "
              "mounted, so this cannot recover). Conversation history was retained; restore the summary provider or "
              "use a model with a larger context window before retrying.");
    EXPECT_EQ(server.requests().size(), 1u) << "the oversized request was never sent";
}

TEST_F(CompactionTurns, APromptPastTheThresholdCompactsOnceInATurn) {
    struct Case {
        const char* name;
        std::uint32_t prompt_tokens;
        std::optional<std::uint32_t> token_limit;
        bool with_model;
        std::size_t compactions;  // over turns 2 and 3, two requests each
    };
    // The threshold is inclusive: 96,000 / 128,000 is exactly 0.75 and triggers, 95,999 does not.
    // In the third row 50,000 is only about 0.39 of the window, so the token limit alone causes
    // the compaction.
    const Case cases[] = {
        {"96,000 of 128,000 at 0.75", 96'000, std::nullopt, false, 2},
        {"one token below the threshold", 95'999, std::nullopt, false, 0},
        {"a token limit reached below the threshold", 50'000, 50'000, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider = std::make_shared<ScriptedCompaction>();
        provider->with_model = c.with_model;
        start();
        ASSERT_TRUE(harness->mount(scripted_row(provider, 0.75F, c.token_limit)));
        // Turn 1 never compacts, since no usage is known before its request. Its reply reports the
        // count that turn 2 then starts with.
        server.push(reply_with_usage("first", c.prompt_tokens));
        ASSERT_EQ(harness->send("one").reply, "first");
        // Both requests of a turn follow a reply over the threshold, so compacting per request
        // would give four calls over the two turns. Once per turn gives two, and the second one
        // shows that a new turn is allowed to compact again.
        for (const char* prompt : {"two", "three"}) {
            server.push(calls_echo(c.prompt_tokens));
            server.push(reply_with_usage("done", c.prompt_tokens));
            TurnOutcome out = harness->send(prompt);
            ASSERT_EQ(out.reply, "done") << out.message.value_or("");
        }
        const auto seen = provider->seen();
        ASSERT_EQ(seen.size(), c.compactions);
        for (const CompactionRequest& r : seen) {
            const auto* proactive = std::get_if<ProactiveCompaction>(&r.kind);
            ASSERT_NE(proactive, nullptr);
            // The ratio is prompt tokens over the window even when the token limit was the
            // trigger: 50,000 / 128,000 = 0.390625 in the third row.
            EXPECT_FLOAT_EQ(proactive->ratio, static_cast<float>(c.prompt_tokens) / 128'000.0F);
            EXPECT_EQ(r.tokens, c.prompt_tokens);
        }
        const auto compacting = notices();
        EXPECT_EQ(compacting.size(), c.with_model ? c.compactions : 0u);
        for (const auto& [kind, detail] : compacting) {
            EXPECT_EQ(kind, NoticeKind::Compacting);
            EXPECT_EQ(detail, "summarizing the earlier conversation");
        }
    }
}

TEST_F(CompactionTurns, TheTailRowCompactsTheOldTurnAndTheNextRequestCarriesTheSummary) {
    start();
    ASSERT_TRUE(harness->mount(policy::compaction_tail_row(), testing::config_of("keep_turns = 1")));
    // 100,000 of 128,000 tokens is about 0.78 of the window, which is enough to make the row
    // compact before the next request.
    server.push(reply_with_usage("the build is fixed", 100'000));
    harness->send("fix the build");
    server.push(testing::chat_text("tests pass"));
    ASSERT_EQ(harness->send("now run the tests").reply, "tests pass");

    const auto compacted = harness->logged<tev::Compacted>();
    ASSERT_EQ(compacted.size(), 1u);
    // Turn 1 called no tools, so there is no "Tools used" line between the request and the footer.
    const std::string expected = std::string(compaction::kSummaryHeader) + "- fix the build\n" +
                                 std::string(compaction::kSummaryFooter);
    EXPECT_EQ(compacted[0].summary, expected);
    const auto body = nlohmann::json::parse(server.requests().at(1).body);
    // The searches run on the dumped JSON, where newlines are escaped. They work because the
    // searched pieces have no characters that JSON would escape.
    const std::string sent = body.dump();
    EXPECT_NE(sent.find("- fix the build"), std::string::npos);
    EXPECT_EQ(sent.find("the build is fixed"), std::string::npos) << "the old reply was compacted away";
    EXPECT_EQ(last_user_text(1), "now run the tests");
}

TEST_F(CompactionTurns, TwoProvidersCannotFillOneRealm) {
    start();
    ASSERT_TRUE(harness->mount(policy::compaction_tail_row()));
    // Both rows fill the same compaction seam, and the second fill is an error instead of a silent
    // replacement. The error must name the seam.
    Result<void> second = harness->mount(policy::compaction_summary_row());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().to_string().find("compaction"), std::string::npos) << second.error().to_string();
    Result<void> bad = harness->mount(policy::compaction_overflow_row(), testing::config_of("max_attempts = \"x\""));
    ASSERT_FALSE(bad);
    // `rfind` with position 0 matches only at the start, so this checks the prefix of the message.
    EXPECT_EQ(bad.error().to_string().rfind("bad config: ", 0), 0u) << bad.error().to_string();
}

// The summary provider over a second scripted server as the utility model.
class UtilitySummary : public CompactionTurns {
protected:
    test_peers::ScriptedModelServer utility;
    testing::SleepLog instant;  // every wait ends at once: the time limit passes before any answer

    // `clock` is what the row measures its time limit with; passing `instant` makes the limit run
    // out at once. Without a utility model the seam stays empty, which must still leave a working
    // provider.
    std::shared_ptr<CompactionProvider> mounted(bool with_utility, Clock& clock) {
        start();
        if (with_utility) {
            auto model = std::make_shared<plexus::Provider>(testing::chat_provider(utility, env));
            EXPECT_TRUE(plexus::service::fill<plexus::seams::LlmUtility>(harness->root(), model));
        }
        EXPECT_TRUE(harness->mount(policy::compaction_summary_row(clock),
                                   testing::config_of("keep_turns = 1\ntimeout_secs = 7\nmax_tokens = 300")));
        server.push(testing::chat_text("fixed"));
        harness->send("fix the build");
        server.push(testing::chat_text("passing"));
        harness->send("run the tests");
        return service::lookup_compaction(harness->root().core(), harness->root().realm());
    }
    // The expected `through`, read from the log itself so that it does not depend on how many
    // records a turn writes. `<= 1` also takes in records with turn number 0.
    std::uint64_t last_seq_of_turn_one() const {
        std::uint64_t last = 0;
        for (const LogRecord& r : session::log_events(*harness->agent()->session()))
            if (kernel::session::event_turn(r.event) <= 1) last = std::max(last, r.seq);
        return last;
    }
};

TEST_F(UtilitySummary, TheModelsAnswerBecomesTheSummaryAndEveryFailureFallsBackToTheModelFreeText) {
    const std::string model_free =
        std::string(compaction::kSummaryHeader) + "- fix the build\n" + std::string(compaction::kSummaryFooter);
    struct Case {
        const char* name;
        std::optional<ScriptedReply> answer;  // none: no utility model
        bool out_of_time;
        std::string summary;
    };
    ScriptedReply stalled = testing::chat_text("too late");
    // The delay of 5 s is shorter than the 7 s limit, so with a real clock this answer would
    // arrive in time. It is late only because `instant` ends the wait at once.
    stalled.header_delay = 5000ms;
    // A good answer is trimmed and put under the header. The failures share one result, the
    // model-free text: the partial "half" before an error event is dropped, and an answer one byte
    // over the size limit is not cut down but given up.
    const Case cases[] = {
        {"a plain answer", testing::chat_text("  They fixed the build.\n"), false,
         "=== EARLIER IN THIS SESSION ===\nThey fixed the build.\n"},
        {"a refusal", ScriptedReply::json(400, R"({"error":{"message":"boom"}})"), false, model_free},
        {"an error event", sse::reply({sse::content("half"), sse::error_object("overloaded", "server_error")}), false,
         model_free},
        {"a blank answer", testing::chat_text("  \n "), false, model_free},
        {"an answer past the size limit", testing::chat_text(std::string(compaction::kLongestSummaryReplyBytes + 1, 'x')),
         false, model_free},
        {"no answer within timeout_secs", stalled, true, model_free},
        {"no utility model", std::nullopt, false, model_free},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.answer) utility.push(*c.answer);
        std::shared_ptr<CompactionProvider> p = mounted(c.answer.has_value(), c.out_of_time ? instant : system_clock());
        ASSERT_TRUE(p);
        EXPECT_EQ(p->describe(), "keep the last 1 turn(s), summarize the rest with the utility model");
        const CompactionRequest asked{ProactiveCompaction{0.8F}, 128'000, 100'000};
        // The promise depends only on whether a utility model is there. It is true in the failure
        // rows too, although their summary ends up model-free.
        EXPECT_EQ(p->will_summarize(*harness->agent(), asked), c.answer.has_value());
        // The utility server is shared by the rows, so its requests add up. The size is taken just
        // before the call to show that a new one was sent.
        const std::size_t asked_before = utility.requests().size();
        std::optional<CompactionFacts> facts = harness->block_on(p->compact(harness->agent(), asked));
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->summary, c.summary);
        EXPECT_TRUE(facts->rewrites.empty());
        EXPECT_EQ(facts->through, last_seq_of_turn_one());
        // Without a utility model there is no request to read, and when the wait ends at once the
        // test does not count on the request having arrived.
        if (!c.answer || c.out_of_time) continue;
        const auto requests = utility.requests();
        ASSERT_GT(requests.size(), asked_before);
        const auto body = nlohmann::json::parse(requests.back().body);
        EXPECT_EQ(body["messages"][0]["content"], std::string(compaction::kSummarySystemText));
        // The user message is the notes text. Nothing was summarized before, so it has no "Asked
        // since:" heading.
        EXPECT_EQ(body["messages"][1]["content"], "- fix the build\n");
        EXPECT_EQ(body["max_tokens"], 300);
        EXPECT_FALSE(body.contains("tools"));
    }
    const auto sleeps = instant.sleeps();
    // Other waits may be recorded as well, so the test looks for 7000 ms among them instead of
    // comparing the whole list.
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 7000ms), sleeps.end()) << "the limit is timeout_secs";
    utility.stop();
}

}  // namespace compaction_turn_test
}  // namespace quorvel::harness
