// The scripted model: steps to stream events, failures, the shared step cursor and the exhausted script.
#include "harness/plugins/replay_model.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.hpp"

namespace quorvel::harness::llm {
namespace {

namespace pev = kernel::provider::event;
using capabilities::provider::EventStreamPtr;
using capabilities::provider::ProviderError;
using capabilities::provider::StreamEvent;

// Feeds scripted steps to a ReplayModel and compares what each request streams back, written as
// short strings. The helpers call and step build the script, answer sends one request and drains
// its stream, and show renders an event so that whole replies compare as lists. The model keeps
// its place in the script between requests, so the order of answer calls on one model decides
// which step each of them gets.
std::string show(const StreamEvent& event) {
    if (auto* t = std::get_if<pev::Text>(&event)) return "text[" + t->text + "]";
    if (auto* c = std::get_if<pev::ToolCall>(&event)) return "call " + c->id + " " + c->name + " " + c->arguments;
    if (auto* u = std::get_if<pev::Usage>(&event))
        return "usage " + std::to_string(u->usage.prompt) + "/" + std::to_string(u->usage.completion) + "/" +
               std::to_string(u->usage.cached);
    // An event of another kind still yields an entry, so an unexpected one breaks the comparison
    // instead of vanishing.
    return "other event " + std::to_string(event.index());
}

plexus::ReplayCall call(std::string name, std::optional<std::string> args_json = std::nullopt) {
    plexus::ReplayCall c;
    c.name = std::move(name);
    // The ordered JSON type keeps keys as written, so `path` stays ahead of `content` in the
    // expected text. Without arguments the pointer stays null, which the model streams as `null`.
    if (args_json) c.args = std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::parse(*args_json));
    return c;
}

plexus::ReplayStep step(std::string text, std::vector<plexus::ReplayCall> calls = {},
                        std::optional<std::string> fail = std::nullopt) {
    return plexus::ReplayStep{std::move(text), std::move(calls), std::move(fail)};
}

// What one request answers: the events shown one per entry, or "error <message>".
std::vector<std::string> answer(ReplayModel& model) {
    auto opened = testing::run_async(replay_request(model));
    // A failed request gives the error in place of a stream, so there is nothing to drain.
    if (auto* error = std::get_if<ProviderError>(&opened)) return {"error " + error->message};
    EventStreamPtr stream = std::get<EventStreamPtr>(std::move(opened));
    std::vector<std::string> shown;
    for (;;) {
        auto event = testing::run_async(stream->next());
        // An empty optional marks the end of the stream.
        if (!event) break;
        shown.push_back(show(*event));
    }
    return shown;
}

TEST(ReplayModel, StepsToStreamEvents) {
    struct Case {
        const char* name;
        plexus::ReplayStep step;
        std::vector<std::string> events;
    };
    const std::string usage = "usage 100/20/0";
    // Each space closes a piece, so "a  b " splits into "a ", " " and "b ". Usage comes last in
    // every reply that opens a stream.
    const Case cases[] = {
        {"three words: every piece but the last ends with its space", step("one two three"),
         {"text[one ]", "text[two ]", "text[three]", usage}},
        {"runs of spaces and a trailing space", step("a  b "), {"text[a ]", "text[ ]", "text[b ]", usage}},
        {"empty text gives no delta", step(""), {usage}},
        {"calls in order after the text, args compact, absent args null",
         step("ok", {call("write_file", R"({"path": "a.txt", "content": "x"})"), call("bash")}),
         {"text[ok]", R"(call replay-0-0 write_file {"path":"a.txt","content":"x"})", "call replay-0-1 bash null",
          usage}},
        {"a failing step opens no stream", step("ignored", {call("bash")}, "rate limited"), {"error rate limited"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case starts at step 0, hence ids such as `replay-0-1` for the
        // second call of the first step.
        ReplayModel model({c.step}, {}, 128000, false);
        EXPECT_EQ(answer(model), c.events);
    }
}

TEST(ReplayModel, StepsAreTakenOnceEachThenTheScriptIsExhausted) {
    ReplayModel model({step("first", {}, "boom"), step("", {call("bash", R"({"command":"ls"})")})}, {"low"}, 4000,
                      true);
    EXPECT_EQ(model.model(), "replay");
    EXPECT_EQ(model.context_window(), 4000u);
    EXPECT_TRUE(model.supports_vision());
    EXPECT_EQ(model.reasoning_effort_levels(), std::vector<std::string>{"low"});

    // A failed step is used up: the next request goes on with the next one, whose ids carry its index.
    EXPECT_EQ(answer(model), std::vector<std::string>{"error boom"});
    // The id is step index, then call index: this is step 1, call 0.
    EXPECT_EQ(answer(model), (std::vector<std::string>{R"(call replay-1-0 bash {"command":"ls"})", "usage 100/20/0"}));
    // Asked twice, to show that the exhausted reply repeats and does not turn into an error.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(answer(model), (std::vector<std::string>{"text[(replay ]", "text[script ]", "text[exhausted)]",
                                                           "usage 100/20/0"}));
}

}  // namespace
}  // namespace quorvel::harness::llm
