// The image budget and truncation recovery rows in whole turns over the wire: what the model server
// received on a too-large answer and on replies cut at the output limit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness/plugins/image_budget.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/truncation.hpp"
#include "policy/policy_support.hpp"

namespace quorvel::harness {
namespace loop_rows_wire {

using namespace testing;
using kernel::session::NoticeKind;
using test_peers::ScriptedReply;
namespace sse = test_peers::chat_sse;

// The last message of a recorded chat request, and the image data it carries in send order.
struct SentUser {
    std::string text;
    std::vector<std::string> image_data;
};

// Accepts both shapes of `content`: a plain string, or an array of typed parts. Text parts are
// joined without a separator. A missing key throws from `at`, which fails the test.
SentUser last_message_of(const test_peers::RecordedRequest& request) {
    const auto body = nlohmann::json::parse(request.body);
    const auto& content = body.at("messages").back().at("content");
    SentUser out;
    if (content.is_string()) {
        out.text = content.get<std::string>();
        return out;
    }
    for (const auto& part : content) {
        if (part.at("type") == "text") out.text += part.at("text").get<std::string>();
        if (part.at("type") == "image_url") {
            const std::string url = part.at("image_url").at("url").get<std::string>();
            // Keeps what follows the first comma of a data URL, so `data:image/png;base64,AAAA`
            // becomes `AAAA`. Without a comma, `npos + 1` wraps to 0 and the whole URL is kept.
            out.image_data.push_back(url.substr(url.find(',') + 1));
        }
    }
    return out;
}

class LoopRowsWire : public ::testing::Test {
protected:
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    // Declared after `server` and `env`, so it is destroyed before them and the turn never
    // outlives the server it talks to.
    std::unique_ptr<WireTurn> harness;

    // Mounts just the row under test on top of the wire setup. `vision` is passed to the provider;
    // the image tests turn it on.
    void start(const std::shared_ptr<plexus::Plugin>& row, bool vision = false) {
        harness = std::make_unique<WireTurn>(chat_provider(server, env, vision),
                                             std::vector<std::shared_ptr<kernel::AgentTool>>{}, LoopRow{}, "loop-rows");
        ASSERT_TRUE(harness->mount(row));
    }
};

TEST_F(LoopRowsWire, TooLargeAnswerIsResentOnceWithHalfTheImageBytesThenTheTurnFinishes) {
    start(policy::image_budget_row(), true);
    InboxMessage message;
    message.text = "what changed between these?";
    std::vector<std::string> data;  // eight distinct images of 100 base64 bytes each, oldest first
    // Runs from `A` to `H`. A different letter for each image lets the checks below see which ones
    // were sent and in what order.
    for (char c = 'A'; c < 'I'; ++c) {
        data.emplace_back(100, c);
        message.images.push_back(kernel::ImageContent{"image/png", data.back()});
    }
    // Replies are served in the order pushed: the first request gets the 413, the resend gets the
    // text.
    server.push(ScriptedReply::json(413, R"({"error":{"message":"request entity too large"}})"));
    server.push(chat_text("the last four differ"));
    TurnOutcome out = harness->send(std::move(message));

    EXPECT_EQ(out.stop, kernel::StopReason::Stopped) << out.message.value_or("");
    EXPECT_EQ(out.reply, "the last four differ");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const SentUser first = last_message_of(requests[0]);
    EXPECT_EQ(first.text, "what changed between these?");
    EXPECT_EQ(first.image_data, data);
    const SentUser resent = last_message_of(requests[1]);
    // The first request carried 8 × 100 = 800 bytes of image data. Half is 400, which leaves room
    // for the four newest, `E` to `H`.
    EXPECT_EQ(resent.image_data, std::vector<std::string>(data.begin() + 4, data.end()));  // the oldest half left out
    // The original text stays in front, and a single placeholder with a count stands for all four
    // images left out.
    EXPECT_EQ(resent.text, "what changed between these?\n\n" + std::string(image_budget::kPlaceholder) + " (\u00d74)");
}

TEST_F(LoopRowsWire, TooLargeAnswerWithoutImagesIsNotResent) {
    start(policy::image_budget_row(), true);
    server.push(ScriptedReply::json(413, R"({"error":{"message":"request entity too large"}})"));
    // This reply must stay unused. If the row resent a request that has no images to drop, the
    // turn would finish with this text instead of the error.
    server.push(chat_text("never asked for"));
    TurnOutcome out = harness->send("hi");
    EXPECT_EQ(out.stop, kernel::StopReason::ProviderError);
    ASSERT_TRUE(out.request_error);
    EXPECT_EQ(out.request_error->status, 413);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(LoopRowsWire, FiveRepliesCutAtTheOutputLimitGetFourContinuationsThenTheGiveUp) {
    start(policy::truncation_recovery_row());
    std::vector<std::string> parts;
    for (int i = 1; i <= 5; ++i) {
        // A different letter for each part, from `b` to `f`, keeps a continuation from being
        // matched with the wrong part.
        parts.push_back("part " + std::to_string(i) + " " + std::string(100, static_cast<char>('a' + i)));
        // The finish reason `length` marks the reply as cut at the output limit.
        server.push(sse::reply({sse::content(parts.back()), sse::finish("length"), sse::done()}));
    }
    // Gives a sixth request something to succeed with, so a missing limit would show up as a wrong
    // count and not as a server without replies.
    server.push(chat_text("a sixth request must not happen"));
    TurnOutcome out = harness->send("write the whole report");

    // Giving up is not an error: the turn ends as an ordinary stop after five steps, one for each
    // reply.
    EXPECT_EQ(out.stop, kernel::StopReason::Stopped) << out.message.value_or("");
    EXPECT_EQ(out.steps, 5u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(last_message_of(requests[0]).text, "write the whole report");
    // Starts at 1 because the first request carries only the user's prompt. Request 1 must end
    // with `parts[0]` and then the continuation prompt, and request 4 with `parts[3]` and then the
    // prompt.
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const auto body = nlohmann::json::parse(requests[i].body);
        const auto& messages = body.at("messages");
        // The sizes are unsigned, so with fewer than two messages the `size() - 2` below would
        // wrap around.
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages[messages.size() - 1].at("content"), truncation::kContinuationPrompt) << "request " << i;
        EXPECT_EQ(messages[messages.size() - 2].at("content"), parts[i - 1]) << "request " << i;  // the cut text kept
    }

    // Each of the first four cuts logs a numbered notice. The fifth logs the give-up under a
    // different kind, so the order of both kinds and texts is checked.
    std::vector<std::pair<NoticeKind, std::string>> notices;
    for (const auto& n : harness->logged<kernel::session::ev::Notice>()) notices.emplace_back(n.notice, n.detail);
    EXPECT_EQ(notices, (std::vector<std::pair<NoticeKind, std::string>>{
                           {NoticeKind::OutputTruncated, "输出被截断，正在请模型接着写（第 1/4 次）"},
                           {NoticeKind::OutputTruncated, "输出被截断，正在请模型接着写（第 2/4 次）"},
                           {NoticeKind::OutputTruncated, "输出被截断，正在请模型接着写（第 3/4 次）"},
                           {NoticeKind::OutputTruncated, "输出被截断，正在请模型接着写（第 4/4 次）"},
                           {NoticeKind::OutputLeftCutOff, std::string(truncation::kGiveUpNotice)}}));
    const auto injected = harness->logged<kernel::session::ev::Injected>();
    // Five cut replies but four injected prompts: the last cut gets no further prompt.
    ASSERT_EQ(injected.size(), 4u);
    for (const auto& i : injected) EXPECT_EQ(i.text, truncation::kContinuationPrompt);
}

}  // namespace loop_rows_wire
}  // namespace quorvel::harness
