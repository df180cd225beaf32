// The trace printers: what each writes, to which stream; the row's flags; and a whole turn against
// the scripted model server whose standard output is the answer alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>
#include <string>

#include "base/utf8.hpp"
#include "harness/plugins/trace_printers.hpp"
#include "../policy/policy_support.hpp"

namespace quorvel::harness {
namespace trace_row_test {

using trace::Stream;

// Both streams as text, with every write kept whole.
class CapturedConsole final : public trace::TraceConsole {
public:
    // The last argument is ignored, so the tests check text and stream only. The lock keeps the
    // stream's text and the list of writes in step when printers write from different threads.
    void write(Stream stream, std::string_view text, bool) override {
        std::lock_guard lock(mutex);
        (stream == Stream::Out ? out : err) += text;
        writes.emplace_back(text);
    }
    std::mutex mutex;
    std::string out;
    std::string err;
    // Holds the writes to both streams in one sequence. In the first test, two prompts and three
    // chunks take entries 0 to 4, which puts the tool lines at entry 5.
    std::vector<std::string> writes;
};

// Terminal style codes for dim, cyan and reset. The tests build expected text from them and also
// strip them to find what came from elsewhere.
const std::string kDim = "\x1b[2m";
const std::string kCyan = "\x1b[36m";
const std::string kReset = "\x1b[0m";

TEST(TracePrinters, EachEventsText) {
    CapturedConsole console;
    trace::print_prompt(console, TurnStarting{"fix the build", 1});
    trace::print_prompt(console, TurnStarting{"", 2});
    // The flag marks reasoning, which goes dimmed to standard error. The answer's two pieces join
    // to "Hello" on standard output although reasoning arrived between them.
    trace::print_chunk(console, StreamChunk{"Hel", false});
    trace::print_chunk(console, StreamChunk{"thinking", true});
    trace::print_chunk(console, StreamChunk{"lo", false});
    ReplyReceived reply;
    // The first call's arguments contain a newline, which must become a space so that each call
    // stays on one line.
    reply.tool_calls = {kernel::ToolCall{"c1", "bash", "{\"command\":\n\"make\"}"}, kernel::ToolCall{"c2", "read_file", "{}"}};
    trace::print_tool_calls(console, reply);
    // Only the first line of a result is shown, without its carriage return, and the error flag
    // selects the cross. The empty result after it still gets a line with its mark.
    trace::print_tool_result(console, ToolFinished{kernel::ToolResult{"c1", "error: boom\r\nmore\nlines", {}, true}});
    trace::print_tool_result(console, ToolFinished{kernel::ToolResult{"c2", "", {}, false}});
    TurnOutcome outcome;
    outcome.stop = kernel::StopReason::MaxRounds;
    outcome.rounds = 3;
    outcome.tool_calls = 5;
    // The outcome has no message yet, so the summary ends after the counts. The second summary
    // keeps the same counts and adds ": HTTP 500".
    trace::print_summary(console, TurnEnded{outcome});
    outcome.stop = kernel::StopReason::ProviderError;
    outcome.message = "HTTP 500";
    trace::print_summary(console, TurnEnded{outcome});

    EXPECT_EQ(console.out, "Hello");
    // Each summary begins with an empty line, hence the double newlines. The reasoning text ends
    // without one, so the first tool line follows it directly.
    EXPECT_EQ(console.err, kDim + "› fix the build" + kReset + "\n" + kDim + "› " + kReset + "\n" + kDim + "thinking" +
                               kReset + kCyan + "⚒ bash" + kReset + " {\"command\": \"make\"}\n" + kCyan +
                               "⚒ read_file" + kReset + " {}\n  ✗ error: boom\n  ✓ \n\n" + kDim +
                               "— MaxRounds after 3 round(s), 5 tool call(s)" + kReset + "\n\n" + kDim +
                               "— ProviderError after 3 round(s), 5 tool call(s): HTTP 500" + kReset + "\n");
    // One reply's tool lines are one write, so another printer cannot land between them.
    EXPECT_EQ(console.writes[5], kCyan + "⚒ bash" + kReset + " {\"command\": \"make\"}\n" + kCyan + "⚒ read_file" +
                                     kReset + " {}\n");
}

TEST(TracePrinters, ShorteningKeepsCharactersWhole) {
    const std::string euros(130, 'x');
    std::string wide;
    // Each euro sign takes 3 bytes in UTF-8, so this is 130 characters in 390 bytes.
    for (int i = 0; i < 130; ++i) wide += "€";
    struct Case {
        std::string text;
        std::string arguments;
        std::string output;
    };
    // The limit is 120 characters, not bytes: the wide text keeps 360 bytes, which is 120 × 3, and
    // no character is split. Arguments turn newlines into spaces, while output stops at the first
    // newline and drops one carriage return before it, so "line\r\r\n" keeps one.
    const Case cases[] = {
        {"short", "short", "short"},
        {euros, std::string(120, 'x'), std::string(120, 'x')},
        {wide, wide.substr(0, 360), wide.substr(0, 360)},
        {"a\nb", "a b", "a"},
        {"line\r\n", "line\r ", "line"},
        {"line\r\r\n", "line\r\r ", "line\r"},
        {"\nsecond", " second", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trace::shorten_arguments(c.text), c.arguments) << c.text;
        EXPECT_EQ(trace::shorten_output(c.text), c.output) << c.text;
    }
}

TEST(TracePrinters, ToolLinesAndFailureMessagesCarryNoControlSequencesFromTheirTexts) {
    // Some literals are split because a hex escape takes in every hex digit that follows: without
    // the break, the "c" of "copied" would become part of the escape before it.
    const std::string hostile[] = {
        "\x1b]52;c;cm0gLXJmIH4=\x07" "copied",  // sets the clipboard
        "\x1b[2J\x1b[Hcleared",             // wipes the screen
        "\x9b" "31mred",                     // a one-byte control sequence introducer
        "\xc2\x9b" "31mred",                 // the same, encoded as a character
        "ok\xe2\x80\xaegnp.exe",            // right-to-left override hides the real name
        "\x1b]0;title\x1b\\bell\x07",
    };
    for (const std::string& text : hostile) {
        CapturedConsole console;
        ReplyReceived reply;
        // The same text serves as tool name, arguments, result and failure message, so each place
        // where outside text is printed gets tested.
        reply.tool_calls = {kernel::ToolCall{"c1", text, text}};
        trace::print_tool_calls(console, reply);
        trace::print_tool_result(console, ToolFinished{kernel::ToolResult{"c1", text, {}, false}});
        TurnOutcome outcome;
        outcome.stop = kernel::StopReason::ProviderError;
        outcome.message = "HTTP 502: " + text;
        trace::print_summary(console, TurnEnded{outcome});
        std::string shown = console.err;
        // The printers' own styles contain escape bytes, so they are removed first. Any control
        // byte still left must come from the text under test.
        for (const std::string& style : {kCyan, kReset, kDim})
            for (std::size_t at; (at = shown.find(style)) != std::string::npos;) shown.erase(at, style.size());
        for (const char c : shown) {
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_FALSE((byte < 0x20 && byte != '\n') || byte == 0x7f) << "byte " << int(byte) << " in " << shown;
        }
        // The byte check above cannot reject 0x9b, because bytes from 0x80 up are normal inside
        // characters such as the marks. A lone 0x9b is invalid UTF-8 and is caught here; its
        // encoded form is valid and needs the search below.
        EXPECT_TRUE(utf8::is_valid(shown)) << shown;
        EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("\xe2\x80\xae"), std::string::npos) << shown;
        // One newline ends the tool line, one ends the result, and two belong to the summary. A
        // higher count would mean that a text had added a line of its own.
        EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 4) << shown;
    }
}

// Runs whole turns against a scripted server. The environment is empty so that the provider does
// not pick up settings from the machine, and the console is shared with the mounted row so that
// the test can read what it wrote.
class TraceTurn : public ::testing::Test {
protected:
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    std::shared_ptr<CapturedConsole> console = std::make_shared<CapturedConsole>();
};

// Answers every call with a fixed two-line text.
class EchoTool final : public kernel::AgentTool {
public:
    std::string name() const override { return "probe"; }
    std::string description() const override { return "probe"; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    bool is_read_only() const override { return true; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        // The second line must not appear in the trace, since just the first line of a result is
        // printed.
        co_return kernel::ToolResult{"", "probed fine\nsecond line", {}, false};
    }
};

TEST_F(TraceTurn, StandardOutputCarriesTheAnswerAloneAndStandardErrorEndsWithTheSummary) {
    namespace sse = test_peers::chat_sse;
    const std::string long_argument(200, 'y');
    // Finishing with "tool_calls" makes the loop run the tool and ask the model again. The two
    // scripted replies are therefore the 2 rounds in the summary.
    server.push(sse::reply({sse::reasoning_content("look first"),
                            sse::tool_fragment(0, std::string("call-1"), std::string("probe"),
                                               "{\"note\":\"" + long_argument + "\"}"),
                            sse::finish("tool_calls"), sse::done()}));
    const std::string answer = "The build is fixed.\nTwo lines, «quoted».";
    server.push(sse::reply({sse::content("The build "), sse::content("is fixed.\nTwo lines, "), sse::content("«quoted»."),
                            sse::finish("stop"), sse::done()}));
    testing::WireTurn turn(testing::chat_provider(server, env), {std::make_shared<EchoTool>()}, LoopRow{}, "trace-turn");
    ASSERT_TRUE(turn.mount(trace::plugin(console), testing::config_of("stream = true\ntools = true\nsummary = true\n")));
    const TurnOutcome outcome = turn.send("fix it");
    ASSERT_EQ(outcome.stop, kernel::StopReason::Stopped);

    // Exact equality also rules out an added final newline, so output piped elsewhere is the
    // answer alone.
    EXPECT_EQ(console->out, answer);
    EXPECT_TRUE(console->err.starts_with(kDim + "› fix it" + kReset + "\n" + kDim + "look first" + kReset))
        << console->err;
    // The opening {"note":" takes 9 of the 120 characters, so 111 of the 200 y's remain and the
    // closing quote and brace are cut off. All of it is ASCII, so counting bytes here equals
    // counting characters.
    const std::string tool_line = kCyan + "⚒ probe" + kReset + " " +
                                  std::string("{\"note\":\"" + long_argument).substr(0, 120) + "\n";
    EXPECT_NE(console->err.find(tool_line + "  ✓ probed fine\n"), std::string::npos) << console->err;
    // The first newline ends the result line and the second is the summary's empty line. The
    // answer between them went to the other stream.
    EXPECT_TRUE(console->err.ends_with("\n\n" + kDim + "— Stopped after 2 round(s), 1 tool call(s)" + kReset + "\n"))
        << console->err;
}

TEST_F(TraceTurn, WithoutFlagsOnlyThePromptIsEchoed) {
    server.push(testing::chat_text("quiet answer"));
    testing::WireTurn turn(testing::chat_provider(server, env), {}, LoopRow{}, "trace-quiet");
    // With no config the stream, tools and summary flags are all off, so even the answer is not
    // printed; the prompt does not depend on a flag.
    ASSERT_TRUE(turn.mount(trace::plugin(console)));
    turn.send("hello");
    EXPECT_EQ(console->out, "");
    EXPECT_EQ(console->err, kDim + "› hello" + kReset + "\n");

    // A string where a boolean is needed is refused, not read as true.
    auto refused = turn.mount(trace::plugin(console), testing::config_of("stream = \"yes\"\n"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("bad config: ")) << refused.error().message();
}

}  // namespace trace_row_test
}  // namespace quorvel::harness
