// Answers to user-input questions as the runtime passes them on: the written-back form, pictures
// described in words first, and answers of other shapes left alone.
#include "coding/runtime/answer_images.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "coding/runtime/person_requests.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

using nlohmann::json;

// Used both as a struct and, field by field, inside JSON answers, so the tests can check that a
// picture survives the conversion unchanged.
const kernel::ImageContent kScreenshot{"image/png", "iVBORw0KGgo="};

// A pre-describer that records what it was given and answers `text` with no pictures.
struct RecordingDescriber {
    // One entry is added per call, so the length of the list is also the number of times the
    // describer ran.
    struct Seen {
        std::optional<std::string> text;
        std::vector<kernel::ImageContent> images;
    };
    // Shared, so the test sees calls recorded by the callable even after it has been handed to a
    // runtime.
    std::shared_ptr<std::vector<Seen>> seen = std::make_shared<std::vector<Seen>>();
    std::string text;
    std::optional<std::string> notice;

    // Text and notice are copied when this is called, so later changes to the fields do not reach
    // a describer already made. Just the list of calls stays shared.
    ImagePredescriber describer() const {
        // The captures live in the callable and not in the coroutine's frame, so the callable must
        // outlive any task it has started.
        return [seen = seen, text = text, notice = notice](
                   std::optional<std::string> asked,
                   std::vector<kernel::ImageContent> images) -> async::Task<PredescribedAnswer> {
            seen->push_back(Seen{std::move(asked), std::move(images)});
            co_return PredescribedAnswer{text, {}, notice};
        };
    }
};

// Runs the normalising to its end on a runtime of its own. The describer is passed by reference,
// which works because block_on does not return before the task is done.
NormalisedAnswer answer_normalised(json answer, const ImagePredescriber& describer) {
    async::Runtime tasks;
    return tasks.block_on(normalise_user_input_answer(config::JsonValue(std::move(answer)), describer));
}

TEST(AnswerImagesTest, AnswersAreWrittenBackWithTheirFourKeys) {
    RecordingDescriber none;
    struct Case {
        const char* name;
        json answer;
        json written;
    };
    // A response gains the keys it lacks: an answer with just declined and text comes back with an
    // empty selected list, and a missing text becomes null. The images key appears only when there
    // are pictures, and unknown keys are dropped. Values that are not a response, such as an
    // approval or null, pass through unchanged.
    const Case cases[] = {
        {"text only", json{{"declined", false}, {"text", "postgres"}},
         json{{"declined", false}, {"selected", json::array()}, {"text", "postgres"}}},
        {"declined, unknown keys dropped", json{{"declined", true}, {"selected", {"A"}}, {"extra", 1}},
         json{{"declined", true}, {"selected", {"A"}}, {"text", nullptr}}},
        {"pictures without a describer are kept",
         json{{"declined", false},
              {"text", "see"},
              {"images", {{{"media_type", "image/png"}, {"data", "iVBORw0KGgo="}}}}},
         json{{"declined", false},
              {"selected", json::array()},
              {"text", "see"},
              {"images", {{{"media_type", "image/png"}, {"data", "iVBORw0KGgo="}}}}}},
        {"an approval's answer is not a response", json{{"decision", "allow"}, {"remember", false}},
         json{{"decision", "allow"}, {"remember", false}}},
        {"no answer at all", json(nullptr), json(nullptr)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A default-built describer holds no callable, which is the case of a runtime that cannot
        // describe pictures.
        NormalisedAnswer out = answer_normalised(c.answer, ImagePredescriber());
        EXPECT_EQ(out.answer.get(), c.written);
        EXPECT_FALSE(out.notice);
    }
}

TEST(AnswerImagesTest, PicturesAreDescribedBeforeTheAnswerGoesOn) {
    // The extra pair of braces around the picture makes images an array with one object instead of
    // a bare object.
    const json with_picture = {{"declined", false},
                               {"selected", {"B"}},
                               {"text", "this error"},
                               {"images", {{{"media_type", kScreenshot.media_type}, {"data", kScreenshot.data}}}}};
    // The designated initialisers leave out the list of calls, which still gets its default and so
    // is allocated.
    RecordingDescriber describing{.text = "A stack trace ending in NullPointerException.",
                                  .notice = "1 picture described"};
    NormalisedAnswer out = answer_normalised(with_picture, describing.describer());
    ASSERT_EQ(describing.seen->size(), 1U);
    EXPECT_EQ(describing.seen->at(0).text, std::optional<std::string>("this error"));
    EXPECT_EQ(describing.seen->at(0).images, std::vector<kernel::ImageContent>{kScreenshot});
    // The description takes the place of the person's own text, and images is gone because the
    // describer returned none. The selection is untouched.
    EXPECT_EQ(
        out.answer.get(),
        (json{{"declined", false}, {"selected", {"B"}}, {"text", "A stack trace ending in NullPointerException."}}));
    EXPECT_EQ(out.notice, std::optional<std::string>("1 picture described"));

    // An empty description leaves the answer without a text; no pictures, no describing.
    RecordingDescriber blank;
    EXPECT_EQ(answer_normalised(with_picture, blank.describer()).answer->at("text"), nullptr);
    // The result is ignored on purpose; what matters is the count below, which stays at 1 because
    // an answer without pictures must not reach the describer.
    answer_normalised(json{{"declined", false}, {"text", "plain"}}, blank.describer());
    EXPECT_EQ(blank.seen->size(), 1U);
}

TEST(AnswerImagesTest, TheRuntimeDescribesAnAnswersPicturesAndPublishesTheNotice) {
    RecordingDescriber describing{.text = "A red build badge.", .notice = "picture described"};
    quorvel::testing::ScriptedRuntimeOptions options;
    options.prepare = [&](RuntimeState& state) { state.image_predescriber = describing.describer(); };
    quorvel::testing::ScriptedRuntime runtime(std::move(options));
    nlohmann::ordered_json payload = {{"question", "What do you see?"}, {"header", "Badge"}, {"mode", "text"}};
    // The 8 at the end of the request is the number the answer has to repeat for the runtime to
    // match it to this question.
    ASSERT_TRUE(runtime.script->push(
        harness::frontend::Request{std::string(kQuestionKind), config::OrderedJsonValue(std::move(payload)), 8}));
    // Waiting for this event makes sure the question is open before it is answered. It also takes
    // the event off the queue, so that the next one read is the notice.
    ASSERT_TRUE(runtime.next_event());  // shown

    capabilities::tools::UserInputResponse response;
    response.text = "this";
    response.images = {kScreenshot};
    auto answer = runtime.ask<void>([&](auto reply) {
        return command::AnswerQuestion{0, 8, response, std::move(reply)};
    });
    // Checks two things: that a reply came at all, and that it reports success.
    ASSERT_TRUE(answer && *answer);
    const auto commands = runtime.script->commands();
    ASSERT_EQ(commands.size(), 1U);
    const auto& sent = std::get<harness::frontend::Answer>(commands[0]);
    // The engine receives the same normalised form as in the direct calls, with the description in
    // place of the text and no picture.
    EXPECT_EQ(sent.value.get(),
              (json{{"declined", false}, {"selected", json::array()}, {"text", "A red build badge."}}));
    auto notice = runtime.next_event();
    ASSERT_TRUE(notice && std::holds_alternative<live::Notice>(*notice));
    EXPECT_EQ(std::get<live::Notice>(*notice).text, "picture described");
}

TEST(AnswerImagesTest, ADescriberThatFailsLeavesThePicturesAndTheRuntimeStillAnswersTheEngine) {
    int calls = 0;
    ImagePredescriber failing = [&calls](std::optional<std::string>,
                                         std::vector<kernel::ImageContent>) -> async::Task<PredescribedAnswer> {
        ++calls;
        throw std::runtime_error("vision model unreachable");
        // Not reached, but it makes the lambda a coroutine. The exception is therefore stored in
        // the task and surfaces where that is awaited, not from the call itself.
        co_return PredescribedAnswer{};
    };
    const json with_picture = {{"declined", false},
                               {"text", "this"},
                               {"images", {{{"media_type", kScreenshot.media_type}, {"data", kScreenshot.data}}}}};
    NormalisedAnswer out = answer_normalised(with_picture, failing);
    EXPECT_EQ(calls, 1);
    // A failed description still yields a normalised answer: the empty selected list is added,
    // while text and pictures stay as the person gave them.
    EXPECT_EQ(out.answer.get(), (json{{"declined", false},
                                      {"selected", json::array()},
                                      {"text", "this"},
                                      {"images", with_picture.at("images")}}));
    EXPECT_FALSE(out.notice);

    // Through the runtime: the question was taken off the open list, so the engine must still get it.
    quorvel::testing::ScriptedRuntimeOptions options;
    // The same failing describer now runs inside the runtime, where an exception that got out
    // would leave the engine waiting for its answer.
    options.prepare = [&](RuntimeState& state) { state.image_predescriber = failing; };
    quorvel::testing::ScriptedRuntime runtime(std::move(options));
    nlohmann::ordered_json payload = {{"question", "What do you see?"}, {"header", "Badge"}, {"mode", "text"}};
    ASSERT_TRUE(runtime.script->push(
        harness::frontend::Request{std::string(kQuestionKind), config::OrderedJsonValue(std::move(payload)), 8}));
    ASSERT_TRUE(runtime.next_event());
    capabilities::tools::UserInputResponse response;
    response.text = "this";
    response.images = {kScreenshot};
    auto answer = runtime.ask<void>([&](auto reply) {
        return command::AnswerQuestion{0, 8, response, std::move(reply)};
    });
    ASSERT_TRUE(answer && *answer);
    const auto commands = runtime.script->commands();
    // Exactly one answer goes out, so the failure neither loses it nor sends it twice.
    ASSERT_EQ(commands.size(), 1U);
    EXPECT_EQ(std::get<harness::frontend::Answer>(commands[0]).value->at("images"), with_picture.at("images"));
}

}  // namespace
}  // namespace quorvel::coding::runtime
