// Tests of the chat-completions request body: key order, message mapping, options and history modes.
#include "capabilities/provider/openai_chat/chat_body.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "capabilities/provider/message_convert.hpp"

namespace quorvel::capabilities::provider::openai_compat {
namespace {

using kernel::Message;
using kernel::Role;
using reasoning::ReasoningHistory;

// The base of the builders below; fields they do not set keep the defaults of Message.
Message msg(Role role, std::string text) {
    Message m;
    m.role = role;
    m.text = std::move(text);
    return m;
}

// A missing reasoning (nullopt) and an empty one ("") are different inputs, and the history test
// passes both.
Message assistant(std::string text, std::vector<kernel::ToolCall> calls, std::optional<std::string> reasoning = {}) {
    Message m = msg(Role::Assistant, std::move(text));
    m.tool_calls = std::move(calls);
    m.reasoning = std::move(reasoning);
    return m;
}

// The id is optional so that a result without one can be built as well as one with an empty id.
// is_error is set on each result, yet the expected bodies hold only role, tool_call_id and
// content, which shows that the flag is not sent.
Message tool_result(std::optional<std::string> id, std::string text) {
    Message m = msg(Role::Tool, std::move(text));
    m.tool_call_id = std::move(id);
    m.is_error = true;
    return m;
}

Message user_with_images(std::string text, std::vector<kernel::ImageContent> images) {
    Message m = msg(Role::User, std::move(text));
    m.images = std::move(images);
    return m;
}

// Compares serialized text instead of JSON values, so a change in key order fails a test even when
// the content is equal.
std::string body_text(const BodyInputs& in, const std::vector<Message>& messages,
                      const std::vector<kernel::ToolDef>& tools = {}, const kernel::ChatOptions& options = {}) {
    return json::dump_compact(build_body(in, messages, tools, options));
}

// Starts from history mode Exclude and leaves the remaining inputs at their defaults, so a test
// sets just the options it is about.
BodyInputs inputs(std::string model = "m1", ReasoningHistory history = ReasoningHistory::Exclude) {
    BodyInputs in;
    in.model = std::move(model);
    in.history = history;
    return in;
}

// The rows cover system gathering, argument repair, dropped tool results and images. Texts "A" and
// "B" become one leading system message "A\n\nB" although a user message stood between them. Tool
// results with an empty or missing id vanish, since they cannot be tied to a call.
TEST(ChatBody, MessageListsBecomeBodiesInKeyOrder) {
    struct Case {
        const char* name;
        BodyInputs in;
        std::vector<Message> messages;
        std::string want;
    };
    // Head and tail are the parts of the body that stay the same in each row, so a row spells out
    // only its messages.
    const std::string head = R"({"model":"m1","messages":[)";
    const std::string tail = R"(],"stream":true,"stream_options":{"include_usage":true}})";
    auto vision = inputs();
    vision.supports_vision = true;
    // Arguments are always sent as an object in a string: {command: 'ls'} is repaired to
    // {"command": "ls"}, and the bare word hello is wrapped as {"input":"hello"}. An image without
    // data is dropped, and one without a media type is sent as application/octet-stream. If no
    // image is left, or vision is off, content falls back to a plain string instead of a list of
    // parts.
    const Case cases[] = {
        {"system texts gather first", inputs(),
         {msg(Role::System, "A"), msg(Role::User, "hi"), msg(Role::System, "B"), msg(Role::User, "again")},
         head + R"({"role":"system","content":"A\n\nB"},{"role":"user","content":"hi"},{"role":"user","content":"again"})" +
             tail},
        {"tool calls and results", inputs(),
         {assistant("", {{"c1", "read_file", R"({"path":"a"})"}, {"c2", "bash", "{command: 'ls'}"}, {"c3", "x", "hello"}}),
          tool_result("c1", "contents"), tool_result("", "lost"), tool_result(std::nullopt, "lost too")},
         head +
             R"({"role":"assistant","content":"","tool_calls":[)"
             R"({"id":"c1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}},)"
             R"({"id":"c2","type":"function","function":{"name":"bash","arguments":"{\"command\": \"ls\"}"}},)"
             R"({"id":"c3","type":"function","function":{"name":"x","arguments":"{\"input\":\"hello\"}"}}]},)"
             R"({"role":"tool","tool_call_id":"c1","content":"contents"})" + tail},
        {"images with vision", vision,
         {user_with_images("look", {{"image/png", "AAA"}, {"image/png", ""}, {"", "BBB"}})},
         head +
             R"({"role":"user","content":[{"type":"text","text":"look"},)"
             R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAA"}},)"
             R"({"type":"image_url","image_url":{"url":"data:application/octet-stream;base64,BBB"}}]})" + tail},
        {"only empty images with vision", vision, {user_with_images("", {{"image/png", ""}})},
         head + R"({"role":"user","content":""})" + tail},
        {"images without vision", inputs(), {user_with_images("t", {{"image/png", "AAA"}})},
         head + R"({"role":"user","content":"t"})" + tail},
    };
    for (const auto& c : cases) EXPECT_EQ(body_text(c.in, c.messages), c.want) << c.name;
}

// The mode decides what happens to an assistant message's reasoning when it is sent back, and the
// plain flag decides the key it is sent under.
TEST(ChatBody, ReasoningHistoryModes) {
    // Three states of reasoning: present, absent and empty. The modes below treat absent and empty
    // alike.
    const std::vector<Message> messages = {assistant("a", {}, "thought"), assistant("b", {}), assistant("c", {}, "")};
    auto with = [&](ReasoningHistory mode, bool plain) {
        auto in = inputs("m1", mode);
        in.reasoning_field_is_plain = plain;
        return json::dump_compact(build_messages(in, messages));
    };
    // Include puts the field on each assistant message and fills a gap with the placeholder "·",
    // so the key is there even when there was no reasoning.
    EXPECT_EQ(with(ReasoningHistory::Include, false),
              R"([{"role":"assistant","content":"a","reasoning_content":"thought"},)"
              R"({"role":"assistant","content":"b","reasoning_content":"·"},)"
              R"({"role":"assistant","content":"c","reasoning_content":"·"}])");
    // Preserve sends only reasoning that exists and adds no placeholder.
    EXPECT_EQ(with(ReasoningHistory::Preserve, false),
              R"([{"role":"assistant","content":"a","reasoning_content":"thought"},)"
              R"({"role":"assistant","content":"b"},{"role":"assistant","content":"c"}])");
    // The same result under the key "reasoning" instead of "reasoning_content".
    EXPECT_EQ(with(ReasoningHistory::Preserve, true),
              R"([{"role":"assistant","content":"a","reasoning":"thought"},)"
              R"({"role":"assistant","content":"b"},{"role":"assistant","content":"c"}])");
    EXPECT_EQ(with(ReasoningHistory::Exclude, false),
              R"([{"role":"assistant","content":"a"},{"role":"assistant","content":"b"},{"role":"assistant","content":"c"}])");
}

// Option values win over the configured ones, and the configured ones fill in what the options
// leave unset.
TEST(ChatBody, OptionsAndToolsInKeyOrder) {
    kernel::ChatOptions options;
    options.max_tokens = 100;
    // A float, so the expected text 0.2 also checks that it is not written out as a widened double
    // such as 0.200000003.
    options.temperature = 0.2f;
    options.tool_choice = kernel::ToolChoice::specific("read_file");
    options.reasoning_effort = kernel::ReasoningEffort::High;
    auto in = inputs();
    in.supports_reasoning_effort = true;
    // Loses to the 100 in the options; the second half of the test shows this 9 being used when
    // the options set no limit.
    in.max_tokens = 9;
    in.thinking_type = "enabled";
    in.thinking_keep = "all";
    // The schema has only a type. The body below completes it with empty properties and required.
    const std::vector<kernel::ToolDef> tools = {{"read_file", "Reads.", R"({"type":"object"})"}};
    EXPECT_EQ(body_text(in, {msg(Role::User, "u")}, tools, options),
              R"({"model":"m1","messages":[{"role":"user","content":"u"}],"stream":true,)"
              R"("stream_options":{"include_usage":true},"max_tokens":100,"temperature":0.2,)"
              R"("tool_choice":{"type":"function","function":{"name":"read_file"}},"reasoning_effort":"high",)"
              R"("thinking":{"type":"enabled","keep":"all"},"tools":[{"type":"function","function":{"name":"read_file",)"
              R"("description":"Reads.","parameters":{"type":"object","properties":{},"required":[]}}}]})");

    // The same effort without supports_reasoning_effort: the key disappears from the body.
    // tool_choice is sent even though there are no tools, and thinking holds only the part that
    // was configured.
    kernel::ChatOptions other;
    other.reasoning_effort = kernel::ReasoningEffort::High;
    other.tool_choice.kind = kernel::ToolChoice::Kind::Required;
    auto plain = inputs();
    plain.max_tokens = 9;
    plain.thinking_keep = "all";
    EXPECT_EQ(body_text(plain, {}, {}, other),
              R"({"model":"m1","messages":[],"stream":true,"stream_options":{"include_usage":true},)"
              R"("max_tokens":9,"tool_choice":"required","thinking":{"keep":"all"}})");
    other.tool_choice.kind = kernel::ToolChoice::Kind::None;
    EXPECT_EQ(body_text(inputs(), {}, {}, other),
              R"({"model":"m1","messages":[],"stream":true,"stream_options":{"include_usage":true},"tool_choice":"none"})");
}

// For these models even a Required choice is left out of the body instead of being rewritten to
// something weaker.
TEST(ChatBody, DeepSeekV4ModelsGetNoToolChoice) {
    kernel::ChatOptions options;
    options.tool_choice.kind = kernel::ToolChoice::Kind::Required;
    // Matching has to ignore case, leading space, and the choice between underscore, space and
    // hyphen. The last name carries no version and still counts.
    for (const char* model : {"DeepSeek_V4-chat", " DeepSeek V4 chat", "deepseek-flash"}) {
        auto body = build_body(inputs(model), {}, {}, options);
        EXPECT_FALSE(body.contains("tool_choice")) << model;
    }
    // The counterpart: an older version keeps tool_choice, so the match cannot simply be on
    // "deepseek".
    EXPECT_TRUE(build_body(inputs("deepseek-v3.2"), {}, {}, options).contains("tool_choice"));
}

TEST(MessageConvert, PushSystemMessageMergesOnlyATrailingSystemMessage) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // An empty text adds nothing: it neither creates a message in an empty list nor puts a second
    // blank line between "A" and "B".
    push_system_message(list, "");
    push_system_message(list, "A");
    push_system_message(list, "");
    push_system_message(list, "B");
    list.push_back({{"role", "user"}, {"content", "u"}});
    // The last entry is now a user message, so "C" opens a new system message and is not merged
    // back into the first one.
    push_system_message(list, "C");
    EXPECT_EQ(list.dump(),
              R"([{"role":"system","content":"A\n\nB"},{"role":"user","content":"u"},{"role":"system","content":"C"}])");
    nlohmann::ordered_json parts = nlohmann::ordered_json::array();
    // Here the trailing system message holds a list, not a string. There is no text to append to,
    // and the expected result is that "X" replaces the empty list.
    parts.push_back({{"role", "system"}, {"content", nlohmann::ordered_json::array()}});
    push_system_message(parts, "X");
    EXPECT_EQ(parts.dump(), R"([{"role":"system","content":"X"}])");
}

TEST(MessageConvert, ArgumentsObjectIsAlwaysAnObject) {
    // Surrounding whitespace is accepted, and the dump comes from the parsed value, so the inner
    // space is gone too.
    EXPECT_EQ(arguments_object("  {\"a\": 1}\n").dump(), R"({"a":1})");
    // Valid JSON that is not an object, empty text and text that is no JSON all give {}, so a
    // caller can rely on getting an object.
    for (const char* text : {"[1]", "", "nope", "\"s\"", "3"}) EXPECT_EQ(arguments_object(text).dump(), "{}") << text;
    // Nesting beyond the parser's depth limit is refused rather than recursed into.
    const std::string deep = "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}";
    // The text has 200 arrays inside one object, 201 levels in total.
    EXPECT_EQ(arguments_object(deep).dump(), "{}");
    // 101 levels are still read, so together the two cases place the limit somewhere between 101
    // and 201.
    const std::string shallow = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_TRUE(arguments_object(shallow).contains("a"));
    // What a model sends is read as it means it: a repeated key keeps its last value.
    EXPECT_EQ(arguments_object(R"({"path":"a.txt","mode":1,"path":"b.txt"})").dump(), R"({"path":"b.txt","mode":1})");
}

// A peer can send one line holding an object of a million keys; reading it must stay linear (a
// search of every earlier key per insertion would take hours), and a repeated key among many
// still keeps its last value in its first place.
TEST(MessageConvert, PeerObjectOfManyKeysIsReadInOnePass) {
    constexpr int kKeys = 1'000'000;
    std::string text = "{";
    // Leaves a trailing comma on purpose; the two members added next complete the object.
    for (int i = 0; i < kKeys; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Repeats one key from near the front and the very last one. The text now has 1,000,002
    // members but only 1,000,000 distinct keys.
    text += "\"k7\":\"again\",\"k999999\":\"last\"}";
    const auto parsed = parse_peer_json(text);
    // An ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->size(), static_cast<std::size_t>(kKeys));
    EXPECT_EQ(parsed->begin().key(), "k0");
    // Overwriting "k7" must not move it to the end: it stays the eighth entry although its new
    // value was read last.
    EXPECT_EQ(std::next(parsed->begin(), 7).key(), "k7");
    EXPECT_EQ(parsed->at("k7"), "again");
    EXPECT_EQ(parsed->at("k999999"), "last");
    EXPECT_EQ(parsed->at("k500000"), 500000);
}

}  // namespace
}  // namespace quorvel::capabilities::provider::openai_compat
