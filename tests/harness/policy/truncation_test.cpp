// Truncation recovery: cut arguments never run, continuations after an output-limit cut, re-dumps and
// the checkpoint question.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../fixture.hpp"
#include "../scripted.hpp"
#include "base/async/runtime.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "harness/plugins/agent_loop.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/truncation.hpp"
#include "harness/tool_call_chain.hpp"
#include "harness/toolbox.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;
using kernel::StopReason;
using kernel::session::NoticeKind;

// The check follows brackets and strings and does not validate JSON. Empty or blank arguments
// pass, brackets inside strings do not count, and text that ends inside a string fails. Counting
// totals would not be enough: `{}}{` has two of each, but its depth runs 1, 0, -1, so it must fail
// at the third character.
TEST(TruncationChecks, JsonBalancedTable) {
    struct Case {
        const char* args;
        bool want;
    } cases[] = {
        {"", true},
        {"   ", true},
        {"{}", true},
        {R"({"path":"a.txt","content":"x"})", true},
        {R"({"content":"a } inside"})", true},
        {R"({"content":"escaped \" quote"})", true},
        {R"({"path":"a.txt","content":"stops inside)", false},
        {R"({"list":[1,2)", false},
        {R"({"a":{"b":1})", false},
        {R"({"content":"ends with a backslash \)", false},
        {" \n\t{\"a\": [1, {\"b\": \"]}\"}]} \n", true},
        {R"(\{"a":1})", true},  // a backslash outside strings counts for nothing
        {"][", false},       // closed before opened: later brackets do not make it good
        {"}{", false},
        {"{}}{", false},
        {R"({"a":1}})", false},
        {R"({"a":"b"}")", false},
    };
    for (const Case& c : cases) EXPECT_EQ(truncation::json_balanced(c.args), c.want) << c.args;
}

// The second argument is added to the position found, so a caller that passes only the tail of a
// list still gets an index into the whole. Calls 1 and 2 are cut here: a base of 5 gives 5 + 1 =
// 6, and the tail from 2 with base 2 gives 2 + 0 = 2.
TEST(TruncationChecks, FirstUnbalancedCountsFromTheGivenIndex) {
    auto call = [](std::string args) { return kernel::ToolCall{"c", "write_file", std::move(args)}; };
    const std::vector<kernel::ToolCall> calls{call("{}"), call(R"({"a":"cut)"), call("{")};
    EXPECT_EQ(truncation::first_unbalanced(calls), 1u);
    EXPECT_EQ(truncation::first_unbalanced(calls, 5), 6u);
    EXPECT_EQ(truncation::first_unbalanced(std::span(calls).subspan(2), 2), 2u);
    // With only the intact first call in view there is nothing to report, and the answer is
    // nullopt instead of an index past the end.
    EXPECT_EQ(truncation::first_unbalanced(std::span(calls).first(1)), std::nullopt);
    EXPECT_EQ(truncation::first_unbalanced({}), std::nullopt);
}

// The rule has two bounds: texts under 64 characters never count as a re-dump, and for long ones
// the first 400 characters decide.
TEST(TruncationChecks, RedumpNeedsSixtyFourCharactersAndTheSameOpening) {
    const std::string long_text(500, 'x');
    // Leading whitespace is skipped, then 400 characters agree and the different ending no longer
    // matters. In the next case the 400th character differs, and that alone is enough to reject
    // it.
    EXPECT_TRUE(truncation::is_redump(long_text, "  \n" + long_text.substr(0, 400) + "different ending"));
    EXPECT_FALSE(truncation::is_redump(long_text, long_text.substr(0, 399) + "y"));
    const std::string short_text(63, 'x');
    EXPECT_FALSE(truncation::is_redump(short_text, short_text));
    EXPECT_TRUE(truncation::is_redump(std::string(64, 'x'), std::string(64, 'x')));
    EXPECT_FALSE(truncation::is_redump(std::string(64, 'x'), std::string(65, 'x')));  // one ends earlier
    // The two opening characters share their first two UTF-8 bytes and differ only in the third.
    // They are different characters, so the equal text after them does not make this a re-dump.
    EXPECT_FALSE(truncation::is_redump("\xe4\xb8\x80" + std::string(70, 'z'), "\xe4\xb8\x81" + std::string(70, 'z')));
}

// The `true` in Done marks a reply that stopped at the output limit; scripts whose reply ended
// normally pass `false`.
Script cut_reply(std::string text) { return Script{{pev::Text{std::move(text)}, pev::Done{true}}, false, {}}; }

// Plays the person at the checkpoint: it returns the preset answer and keeps each payload for the
// test to read.
class Asker final : public DriverAsker {
public:
    nlohmann::json answer;
    std::vector<nlohmann::ordered_json> asked;
    async::Task<nlohmann::json> ask(std::string kind, nlohmann::ordered_json payload) override {
        // This has to be EXPECT: the ASSERT macros contain a plain `return`, which a coroutine may
        // not use.
        EXPECT_EQ(kind, "output_truncation_checkpoint");
        asked.push_back(payload);
        co_return answer;
    }
};
// Hands out the same Asker whatever it is called with, so a test can set the answer beforehand and
// read the questions afterwards.
class Driver final : public ToolDriver {
public:
    std::shared_ptr<Asker> the_asker = std::make_shared<Asker>();
    std::shared_ptr<DriverAsker> asker(std::string_view) override { return the_asker; }
};

// `provider` and `driver` stay null until start() has run, so each test calls start() before
// turn(). The writer tool counts its runs, which shows whether a cut call got through.
class TruncationTurns : public HarnessFixture {
protected:
    async::Runtime rt{async::RuntimeOptions{2}};
    std::shared_ptr<Toolbox> toolbox =
        std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    std::shared_ptr<ScriptedProvider> provider;
    std::shared_ptr<AgentLoopDriver> driver;
    std::shared_ptr<ScriptedTool> writer = echo_tool("write_file");

    // The seams are filled before the driver is built, and the recovery row is mounted last. A
    // test that wants the checkpoint fills ToolDriverSeam before calling this. A failed ASSERT
    // here leaves only this helper, not the test that called it.
    void start(std::vector<Script> scripts, std::string_view config = "") {
        provider = std::make_shared<ScriptedProvider>(std::move(scripts));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Llm>(root, std::make_shared<plexus::Provider>(provider)));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        ASSERT_TRUE(seams::toolbox_insert(*toolbox, "test", writer));
        LoopRow row;
        row.working_dir = "/work";
        driver = agent_loop::build_driver(root, row);
        ASSERT_TRUE(rt.block_on(policy::truncation_recovery_row()->mount(root, config_of(config))));
    }
    // Queues one user message and blocks until the whole turn is over, including the continuations
    // that the row adds to it.
    TurnOutcome turn(const AgentRef& a) {
        agent::send(*a, "write it");
        return rt.block_on(driver->run_turn(a));
    }
    // Copies out the events of one type in log order, so tests can check counts and positions
    // without walking through the other events.
    template <typename E>
    static std::vector<E> logged(const AgentRef& a) {
        std::vector<E> out;
        for (const LogRecord& r : session::log_events(*a->session()))
            if (const auto* e = std::get_if<E>(&r.event)) out.push_back(*e);
        return out;
    }
};

// At 106 characters these texts are long enough for the re-dump check, but they differ at the
// sixth character, the digit. Successive replies therefore count as progress and not as repeats.
std::string nth_text(int i) { return "part " + std::to_string(i) + std::string(100, '.'); }

// With no config the limit is four continuations. Five cut replies use it up: each of the first
// four leads to a notice and an injected prompt, and the fifth leads to the final notice only.
// That makes 5 steps but 4 injections, and the turn still ends as Stopped.
TEST_F(TruncationTurns, FourContinuationsThenTheGiveUpNotice) {
    std::vector<Script> scripts;
    for (int i = 0; i < 5; ++i) scripts.push_back(cut_reply(nth_text(i)));
    start(std::move(scripts));
    auto a = make("a");
    TurnOutcome out = turn(a);
    EXPECT_EQ(out.stop, StopReason::Stopped);
    EXPECT_EQ(out.steps, 5u);
    std::vector<std::pair<NoticeKind, std::string>> notices;
    for (const auto& n : logged<ev::Notice>(a)) notices.emplace_back(n.notice, n.detail);
    EXPECT_EQ(notices, (std::vector<std::pair<NoticeKind, std::string>>{
                           {NoticeKind::OutputTruncated, "输出被截断，正在请模型接着写（第 1/4 次）"},
                           {NoticeKind::OutputTruncated, "输出被截断，正在请模型接着写（第 2/4 次）"},
                           {NoticeKind::OutputTruncated, "输出被截断，正在请模型接着写（第 3/4 次）"},
                           {NoticeKind::OutputTruncated, "输出被截断，正在请模型接着写（第 4/4 次）"},
                           {NoticeKind::OutputLeftCutOff, std::string(truncation::kGiveUpNotice)}}));
    const auto injected = logged<ev::Injected>(a);
    ASSERT_EQ(injected.size(), 4u);
    EXPECT_EQ(injected[0].text, truncation::kContinuationPrompt);
}

// The second reply repeats the first after a newline. Both share more than 400 characters, so the
// row gives up after 2 steps although three more continuations would be allowed.
TEST_F(TruncationTurns, ARedumpGivesUpAtOnce) {
    const std::string dump = "draft " + std::string(450, '#');
    start({cut_reply(dump), cut_reply("\n" + dump + " and more")});
    auto a = make("a");
    TurnOutcome out = turn(a);
    EXPECT_EQ(out.steps, 2u);
    const auto notices = logged<ev::Notice>(a);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].notice, NoticeKind::OutputLeftCutOff);
}

// The reply itself ended normally (`Done{false}`); only the second call has cut arguments. Its
// neighbours run, so the writer counts 2, and the cut call gets an error result in its own
// position so that results still line up with the calls.
TEST_F(TruncationTurns, ACutCallNeverReachesItsToolAndKeepsItsPlace) {
    Script calls{{pev::ToolCall{"1", "write_file", R"({"path":"a"})"},
                  pev::ToolCall{"2", "write_file", R"({"path":"b","content":"cut off her)"},
                  pev::ToolCall{"3", "write_file", R"({"path":"c"})"}, pev::Done{false}},
                 false,
                 {}};
    start({calls, text_reply("done")});
    auto a = make("a");
    turn(a);
    EXPECT_EQ(writer->runs, 2);
    const auto results = logged<ev::ToolResultLogged>(a);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].call_id, "1");
    EXPECT_EQ(results[1].call_id, "2");
    EXPECT_EQ(results[1].content, truncation::kCutCallText);
    EXPECT_TRUE(results[1].is_error);
    EXPECT_EQ(results[2].call_id, "3");
}

// Here the reply did hit the output limit, inside a call. The injected text is the one about cut
// calls and not the usual continuation prompt, since there is no prose to carry on from.
TEST_F(TruncationTurns, AReplyCutInsideItsLastCallAsksForSmallerCalls) {
    Script cut{{pev::ToolCall{"1", "write_file", R"({"path":"a","content":"xx)"}, pev::Done{true}}, false, {}};
    start({cut, text_reply("done")});
    auto a = make("a");
    turn(a);
    const auto injected = logged<ev::Injected>(a);
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0].text, truncation::kCutCallText);
    EXPECT_EQ(writer->runs, 0);
}

// With a limit of 1, the first cut is continued without a question. The second cut finds the limit
// reached, so the asker is consulted; its `true` grants one more continuation and the third reply
// completes the turn.
TEST_F(TruncationTurns, CheckpointAnswerDecidesWhetherTheTurnGoesOn) {
    auto driver_service = std::make_shared<Driver>();
    ASSERT_TRUE(plexus::service::fill<seams::ToolDriverSeam>(root, driver_service));
    driver_service->the_asker->answer = {{"continue", true}};
    start({cut_reply(nth_text(1)), cut_reply(nth_text(2)), text_reply("finished")}, "max_continuations = 1\ncheckpoint = true");
    auto a = make("a");
    TurnOutcome out = turn(a);
    EXPECT_EQ(out.reply, "finished");
    ASSERT_EQ(driver_service->the_asker->asked.size(), 1u);
    // The payload is ordered JSON, so comparing the dumped text fixes the key order as well as the
    // values.
    EXPECT_EQ(driver_service->the_asker->asked[0].dump(), R"({"attempts":1,"max_attempts":1})");
    EXPECT_EQ(logged<ev::Injected>(a).size(), 2u);  // the continuation, then the granted one
}

// The answer is the string "true", not the boolean, and it must count as a refusal. The turn ends
// after 2 steps and the third script is never requested.
TEST_F(TruncationTurns, CheckpointRefusedEndsTheTurn) {
    auto driver_service = std::make_shared<Driver>();
    ASSERT_TRUE(plexus::service::fill<seams::ToolDriverSeam>(root, driver_service));
    driver_service->the_asker->answer = {{"continue", "true"}};
    start({cut_reply(nth_text(1)), cut_reply(nth_text(2)), text_reply("never")}, "max_continuations = 1\ncheckpoint = true");
    auto a = make("a");
    TurnOutcome out = turn(a);
    EXPECT_EQ(out.steps, 2u);
    EXPECT_EQ(provider->seen().size(), 2u);
}

}  // namespace
}  // namespace quorvel::harness
