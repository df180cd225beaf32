// Rows that shape a request or its reply (effort, placeholder reasoning, image budget) and the turn
// budgets (round cap, token budget), each run through the chains they subscribe to.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../fixture.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/image_budget.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/tool_call_chain.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;
using kernel::StopReason;

// Fixture that mounts a row on the root context and then drives the chain or event it listens to
// directly, with no model server. send covers the request chain and round_end covers the decisions
// at the end of a round.
class ShapingRows : public HarnessFixture {
protected:
    void mount(const std::shared_ptr<plexus::Plugin>& row, std::string_view config = "") {
        auto mounted = run_async(row->mount(root, config_of(config)));
        ASSERT_TRUE(mounted) << mounted.error().to_string();
    }
    // Runs the request chain; `answers` gives the terminal's results in turn, and the requests the
    // terminal saw are kept.
    LlmResult send(LlmRequest request, std::vector<LlmResult> answers = {}) {
        // The queue is shared because the terminal may be copied and is called once per attempt.
        // Each call then draws from the same remaining answers.
        auto queue = std::make_shared<std::vector<LlmResult>>(std::move(answers));
        plexus::Terminal<LlmRequestChain> terminal = [this, queue](LlmRequest r) -> plexus::Async<LlmResult> {
            // Recorded on every call, before an answer is picked. The size of sent is therefore
            // the number of attempts, and its entries show the request as the rows left it.
            sent.push_back(r);
            // Once the script is used up, further attempts get an empty successful reply. An
            // unexpected extra attempt thus shows up as a success where an error was expected.
            if (queue->empty()) co_return LlmReply{};
            LlmResult next = queue->front();
            queue->erase(queue->begin());
            co_return next;
        };
        return run_async(plexus::event::run_chain<LlmRequestChain>(root, std::move(request), std::move(terminal)));
    }
    // Asks the handlers in turn and stops at the first that decides. An empty result means that
    // none of them ends the turn.
    std::optional<StopReason> round_end(const RoundEnd& round, const AgentRef& a = nullptr) {
        std::optional<StopReason> decision;
        for (const auto& h : plexus::event::collect<RoundEndHandler>(core.bus, plexus::type_key<RoundEnd>(), root.realm())) {
            // With an agent given, the handler runs inside that agent's context, which the
            // checkpoint needs in order to find the right asker. Without one it runs with no
            // agent.
            decision = a ? run_async(plexus::context::scope(a->context(), h->decide(round))) : run_async(h->decide(round));
            if (decision) break;
        }
        return decision;
    }
    std::vector<LlmRequest> sent;
};

TEST_F(ShapingRows, EffortFillsOnlyRequestsWithoutOne) {
    // The level is written in capitals to show that the word is matched without regard to case.
    mount(policy::reasoning_effort_row(), R"(level = "HIGH")");
    send(LlmRequest{});
    LlmRequest low;
    low.request.options.reasoning_effort = kernel::ReasoningEffort::Low;
    send(low);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].request.options.reasoning_effort, kernel::ReasoningEffort::High);
    EXPECT_EQ(sent[1].request.options.reasoning_effort, kernel::ReasoningEffort::Low);
}

TEST_F(ShapingRows, EffortWordOutsideTheFiveSubscribesNothing) {
    // An unknown word and a missing level both mount without an error. The rows just leave the
    // effort of the request unset.
    for (const char* config : {R"(level = "extreme")", ""}) mount(policy::reasoning_effort_row(), config);
    send(LlmRequest{});
    EXPECT_FALSE(sent.at(0).request.options.reasoning_effort);
}

TEST_F(ShapingRows, FilterDropsPlaceholderReasoning) {
    // The phrase is removed with its brackets, wherever it stands and however often, and the ends
    // are trimmed. In "a (no reasoning recorded)b" the space before the bracket survives, giving
    // "a b". The last case shows that trimming happens even when there is no placeholder.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\u00b7 (no reasoning detected)  ", ""},
        {"real thought no reasoning detected  ", "real thought"},
        {"a (no reasoning recorded)b", "a b"},
        {"no reasoning recordedno reasoning recorded", ""},
        {"  keep me  ", "keep me"},
    };
    for (const Case& c : cases) EXPECT_EQ(policy::without_placeholder_reasoning(c.in), c.out) << c.in;
    mount(policy::reasoning_filter_row());
    LlmReply reply;
    reply.text = "answer";
    // A middle dot alone counts as a placeholder too. The reply text has to stay as it was.
    reply.reasoning = "\u00b7";
    LlmResult cleaned = send(LlmRequest{}, {reply});
    EXPECT_EQ(std::get<LlmReply>(cleaned).reasoning, "");
    EXPECT_EQ(std::get<LlmReply>(cleaned).text, "answer");
    // An error has no reasoning to filter, so it must come through the row unchanged.
    LlmRequestError failed;
    failed.message = "broke";
    LlmResult passed = send(LlmRequest{}, {failed});
    EXPECT_EQ(std::get<LlmRequestError>(passed).message, "broke");
}

// Makes one image per entry, with exactly that many characters of data. The budget counts the
// length of this string, so the sizes in the tables can be added up directly.
kernel::Message with_images(std::string text, std::vector<std::size_t> sizes) {
    kernel::Message m;
    m.text = std::move(text);
    for (std::size_t s : sizes) m.images.push_back(kernel::ImageContent{"image/png", std::string(s, 'A')});
    return m;
}

// Flattens the images of all messages, oldest first, so a test sees which ones survived as well as
// how many.
std::vector<std::size_t> image_sizes(const std::vector<kernel::Message>& messages) {
    std::vector<std::size_t> out;
    for (const auto& m : messages)
        for (const auto& i : m.images) out.push_back(i.data.size());
    return out;
}

// When the total is over the limit, the oldest images leave in groups of four, or all of them if
// there are fewer. Six images of 5 make 30 against a limit of 29: dropping one would be enough,
// yet four leave and two stay.
TEST(ImageBudgetTrim, Table) {
    // The placeholder takes the place of the images removed from a message. It is the whole text
    // if the message had none, otherwise it follows after a blank line. A count is added when more
    // than one image left that message.
    const std::string one(image_budget::kPlaceholder);
    struct Case {
        const char* name;
        std::vector<kernel::Message> messages;
        // Applies to the image data of all messages together. A total equal to the limit still
        // fits, as the first case shows with 4 and 4 against 8.
        std::uint64_t limit;
        std::vector<std::size_t> kept;
        std::vector<std::string> texts;
    } cases[] = {
        {"exactly at the limit", {with_images("a", {4, 4})}, 8, {4, 4}, {"a"}},
        {"five of three: four leave, the newest stays",
         {with_images("", {3, 3}), with_images("look", {3, 3, 3})}, 8, {3},
         {one + " (\u00d72)", "look\n\n" + one + " (\u00d72)"}},
        {"the excess is one image, still four leave", {with_images("x", {5, 5, 5, 5, 5, 5})}, 29, {5, 5}, {"x\n\n" + one + " (\u00d74)"}},
        {"fewer than four images all leave", {with_images("", {10}), with_images("y", {10})}, 15, {}, {one, "y\n\n" + one}},
        {"messages without images are untouched", {with_images("plain", {}), with_images("", {9})}, 1, {}, {"plain", one}},
    };
    for (Case& c : cases) {
        // Trims in place, which is why the loop takes the cases by non-const reference.
        image_budget::trim(c.messages, c.limit);
        EXPECT_EQ(image_sizes(c.messages), c.kept) << c.name;
        std::vector<std::string> texts;
        for (const auto& m : c.messages) texts.push_back(m.text);
        EXPECT_EQ(texts, c.texts) << c.name;
    }
}

// Status 413 is enough whatever the message says. With a 400 the wording decides, so several known
// phrases are tried, one of them in Chinese, and an unrelated 400 must not match.
TEST(ImageBudgetTrim, TooLargeAnswers) {
    auto error = [](std::optional<std::uint16_t> status, std::string message) {
        LlmRequestError e;
        e.status = status;
        e.message = std::move(message);
        return e;
    };
    EXPECT_TRUE(image_budget::body_too_large(error(413, "whatever")));
    EXPECT_TRUE(image_budget::body_too_large(error(400, "HTTP 400: Payload Too Large")));
    EXPECT_TRUE(image_budget::body_too_large(error(400, "Request Entity Too Large")));
    EXPECT_TRUE(image_budget::body_too_large(error(400, "code BODY_TOO_LARGE")));
    EXPECT_TRUE(image_budget::body_too_large(error(400, "请求体超过限制")));
    EXPECT_FALSE(image_budget::body_too_large(error(400, "bad tool schema")));
}

TEST_F(ShapingRows, ImageBudgetResendsOnceAtHalfAfterATooLargeAnswer) {
    mount(policy::image_budget_row(), "max_bytes = 24");
    LlmRequest request;
    request.request.messages = {with_images("", {4, 4, 4, 4}), with_images("new", {4, 4, 4, 4})};
    LlmRequestError too_large;
    too_large.status = 413;
    too_large.message = "too large";
    // Two failures are scripted although one resend is expected. A third attempt would get the
    // empty success, and the check for 413 below would catch it.
    LlmResult result = send(request, {too_large, too_large});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(image_sizes(sent[0].request.messages), std::vector<std::size_t>(4, 4));  // 32 > 24: four leave
    // Two images of 4 would fit in 8, but the six others cannot leave without filling up a group
    // of four, so all eight go.
    EXPECT_EQ(image_sizes(sent[1].request.messages).size(), 0u);  // half of 16 applied to the original eight
    EXPECT_EQ(std::get<LlmRequestError>(result).status, 413);      // never a third try
    sent.clear();
    send(LlmRequest{}, {too_large});
    EXPECT_EQ(sent.size(), 1u);  // no images: no second attempt
}

// Builds the end of a round in turn 1. By default work is pending, which is the state in which the
// caps apply.
RoundEnd round(std::uint32_t step, bool pending = true, std::chrono::seconds elapsed = {}, std::uint32_t tokens = 0) {
    RoundEnd r;
    r.turn = 1;
    r.step = step;
    r.work_pending = pending;
    r.elapsed = elapsed;
    r.prompt_tokens = tokens;
    return r;
}

// The default cap is 24 rounds and is reached at step 24, not after it. A limit of 0 is switched
// off. With no work pending neither limit stops the turn, and when both are reached the round cap
// gives the reason.
TEST_F(ShapingRows, RoundCapTable) {
    struct Case {
        const char* config;
        RoundEnd at;
        std::optional<StopReason> want;
    } cases[] = {
        {"", round(23), std::nullopt},
        {"", round(24), StopReason::MaxRounds},
        {"", round(30, false), std::nullopt},
        {"max_rounds = 0\nmax_seconds = 0", round(1000, true, std::chrono::seconds(100000)), std::nullopt},
        {"max_rounds = 0\nmax_seconds = 600", round(1, true, std::chrono::seconds(599)), std::nullopt},
        {"max_rounds = 0\nmax_seconds = 600", round(1, true, std::chrono::seconds(600)), StopReason::StoppedByPolicy},
        {"max_rounds = 0\nmax_seconds = 600", round(1, false, std::chrono::seconds(900)), std::nullopt},
        {"max_rounds = 24\nmax_seconds = 600", round(24, true, std::chrono::seconds(700)), StopReason::MaxRounds},
        {"checkpoint = true", round(24), StopReason::MaxRounds},  // no driver: as without a checkpoint
    };
    for (const Case& c : cases) {
        // Each case gets its own root context, so the row mounted for an earlier case cannot
        // decide this one.
        plexus::App app2 = plexus::context::new_root_context({}, {});
        plexus::Context ctx = app2.root_context();
        auto mounted = run_async(policy::round_cap_row()->mount(ctx, config_of(c.config)));
        ASSERT_TRUE(mounted);
        std::optional<StopReason> decision;
        for (const auto& h : plexus::event::collect<RoundEndHandler>(app2.core->bus, plexus::type_key<RoundEnd>(), ctx.realm()))
            decision = run_async(h->decide(c.at));
        EXPECT_EQ(decision, c.want) << c.config << " at step " << c.at.step;
    }
}

// Records each checkpoint question and answers as go_on says. The refusal is the string "yes", not
// false, to show that a value which merely looks like agreement does not extend the turn.
class ContinueAsker final : public DriverAsker {
public:
    std::vector<nlohmann::ordered_json> asked;
    bool go_on = true;
    async::Task<nlohmann::json> ask(std::string kind, nlohmann::ordered_json payload) override {
        EXPECT_EQ(kind, "round_cap_checkpoint");
        asked.push_back(payload);
        co_return go_on ? nlohmann::json{{"continue", true}} : nlohmann::json{{"continue", "yes"}};
    }
};

class OneAgentDriver final : public ToolDriver {
public:
    std::shared_ptr<ContinueAsker> asker_ = std::make_shared<ContinueAsker>();
    std::shared_ptr<DriverAsker> asker(std::string_view agent) override {
        // Other agents get no asker, and then the cap has to hold as if no checkpoint had been
        // set.
        return agent == "a" ? asker_ : nullptr;
    }
};

// Each yes raises the cap by the base of 24. Step 24 asks and moves the cap to 48, step 47 passes
// without a question, and step 48 asks again, which makes two questions in three calls.
TEST_F(ShapingRows, RoundCapCheckpointGrantsAnotherBudgetForTheRestOfTheTurn) {
    auto driver = std::make_shared<OneAgentDriver>();
    ASSERT_TRUE(plexus::service::fill<seams::ToolDriverSeam>(root, driver));
    mount(policy::round_cap_row(), "checkpoint = true");
    auto a = make("a");
    EXPECT_EQ(round_end(round(24), a), std::nullopt);
    EXPECT_EQ(round_end(round(47), a), std::nullopt);
    EXPECT_EQ(round_end(round(48), a), std::nullopt);
    ASSERT_EQ(driver->asker_->asked.size(), 2u);
    EXPECT_EQ(driver->asker_->asked[0].dump(), R"({"round":24,"cap":24,"base":24})");
    EXPECT_EQ(driver->asker_->asked[1].dump(), R"({"round":48,"cap":48,"base":24})");
    RoundEnd next_turn = round(24);
    // A new turn starts again from the base. The question asked at step 24 reports a cap of 24,
    // not the higher one granted in turn 1.
    next_turn.turn = 2;
    driver->asker_->go_on = false;  // anything but `true` ends the turn
    EXPECT_EQ(round_end(next_turn, a), StopReason::MaxRounds);
    EXPECT_EQ(driver->asker_->asked.back().dump(), R"({"round":24,"cap":24,"base":24})");
    auto b = make("b");  // the driver has no handle for b
    EXPECT_EQ(round_end(round(24), b), StopReason::MaxRounds);
}

TEST_F(ShapingRows, TokenBudgetTable) {
    // The budget is used up on reaching it: 999 tokens go on and 1000 stop the turn.
    mount(policy::token_budget_row(), "max_prompt_tokens = 1000");
    EXPECT_EQ(round_end(round(1, true, {}, 999)), std::nullopt);
    EXPECT_EQ(round_end(round(1, true, {}, 1000)), StopReason::StoppedByPolicy);
}

TEST_F(ShapingRows, TokenBudgetOfZeroNeverStops) {
    mount(policy::token_budget_row());
    // The count is close to the top of the 32-bit range, so a default budget read as a real limit
    // would stop the turn here.
    EXPECT_EQ(round_end(round(1, true, {}, 4000000000u)), std::nullopt);
}

}  // namespace
}  // namespace quorvel::harness
