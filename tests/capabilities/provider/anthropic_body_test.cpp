// Anthropic messages bodies for the conversion, dialect and cache-breakpoint edge cases.
#include "capabilities/provider/anthropic/body.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvel::capabilities::provider::anthropic {
namespace {

using Json = nlohmann::ordered_json;
using kernel::Message;
using kernel::ReasoningEffort;
using kernel::Role;
using kernel::ToolChoice;

Message msg(Role role, std::string text) {
    Message m;
    m.role = role;
    m.text = std::move(text);
    return m;
}

Message tool_result(std::string id, std::string text, bool is_error = false) {
    Message m = msg(Role::Tool, std::move(text));
    m.tool_call_id = std::move(id);
    m.is_error = is_error;
    return m;
}

Settings plain(bool thinking = false) {
    Settings s;
    s.model = "claude-x";
    s.context_window = 200'000;
    s.thinking = thinking;
    return s;
}

Settings deepseek(bool thinking) {
    Settings s = plain(thinking);
    s.model = "deepseek-chat";
    s.deepseek = true;
    return s;
}

RequestOptions with(std::optional<ReasoningEffort> effort, ToolChoice choice = {}) {
    RequestOptions o;
    o.reasoning_effort = effort;
    o.tool_choice = std::move(choice);
    return o;
}

TEST(AnthropicSettings, EndpointAndDefaultMaxTokens) {
    EXPECT_EQ(messages_endpoint("https://api.example.com/v1/"), "https://api.example.com/v1/messages");
    EXPECT_EQ(messages_endpoint("https://api.example.com"), "https://api.example.com/v1/messages");
    EXPECT_EQ(messages_endpoint("https://api.example.com/anthropic//"), "https://api.example.com/anthropic/v1/messages");
    EXPECT_EQ(default_max_tokens(200'000), 32768u);
    EXPECT_EQ(default_max_tokens(100'000), 25000u);
    EXPECT_EQ(default_max_tokens(16'000), 8000u);
    EXPECT_EQ(label_of(plain()), "anthropic");
    EXPECT_EQ(label_of(deepseek(true)), "deepseek-messages:deepseek-chat");
}

TEST(AnthropicSettings, OnlyBlocksOfTheSameProviderAreReplayed) {
    struct Case {
        bool replay;
        const char* label;
        std::optional<std::string> provider;
        bool replayed;
    };
    const Case cases[] = {
        {true, "anthropic", "anthropic", true},
        {false, "anthropic", "anthropic", false},
        {true, "anthropic", std::nullopt, false},
        {true, "deepseek-messages:deepseek-chat", "anthropic", false},
        {true, "deepseek-messages:deepseek-chat", "deepseek-messages:deepseek-chat", true},
        {true, "anthropic", "Anthropic", false},
    };
    for (const Case& c : cases) {
        const kernel::ReasoningBlock block{"thought", std::nullopt, c.provider};
        EXPECT_EQ(block_from_same_provider(c.replay, c.label, block), c.replayed)
            << c.replay << " " << c.label << " " << c.provider.value_or("(none)");
    }
}

// Bodies without breakpoints are compared whole; the plain dialect's breakpoints are checked on
// their own below, so these cases use the DeepSeek dialect or messages that carry none.
struct BodyCase {
    const char* name;
    Settings settings;
    std::vector<Message> messages;
    RequestOptions options;
    const char* expected;
};

TEST(AnthropicBody, Table) {
    Message thinking_reply = msg(Role::Assistant, "");
    thinking_reply.reasoning_blocks = {{"thought", std::string("sig-1"), std::string("anthropic")},
                                       {"", std::string("redacted-data"), std::string("anthropic")},
                                       {"other", std::string("sig-2"), std::string("deepseek-messages:deepseek-chat")}};
    thinking_reply.tool_calls = {{"toolu_1", "bash", R"({"command":"ls"})"}};

    Message with_images = msg(Role::User, "look");
    with_images.images = {{"image/png", ""}, {"", ""}};

    const std::vector<BodyCase> cases = {
        {"system texts joined, empty ones too; deepseek without thinking",
         deepseek(false),
         {msg(Role::System, "A"), msg(Role::System, ""), msg(Role::System, "B"), msg(Role::User, "hi")},
         with(ReasoningEffort::High),
         R"({"model":"deepseek-chat","max_tokens":32768,"stream":true,"system":"A\n\n\n\nB",)"
         R"("messages":[{"role":"user","content":"hi"}],"thinking":{"type":"disabled"}})"},
        {"deepseek thinking without effort: output_config comes last",
         deepseek(true),
         {msg(Role::System, ""), msg(Role::User, "hi")},
         with(std::nullopt),
         R"({"model":"deepseek-chat","max_tokens":32768,"stream":true,"messages":[{"role":"user","content":"hi"}],)"
         R"("thinking":{"type":"enabled"},"output_config":{"effort":"high"}})"},
        {"deepseek sends its own blocks back, drops other labels, drops empty assistant text",
         deepseek(true),
         {msg(Role::User, "q"), thinking_reply, tool_result("toolu_1", "out"), msg(Role::Assistant, ""),
          msg(Role::User, "next")},
         with(ReasoningEffort::Low),
         R"({"model":"deepseek-chat","max_tokens":32768,"stream":true,"messages":[{"role":"user","content":"q"},)"
         R"({"role":"assistant","content":[{"type":"thinking","thinking":"other","signature":"sig-2"},)"
         R"({"type":"tool_use","id":"toolu_1","name":"bash","input":{"command":"ls"}}]},)"
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"out","is_error":false}]},)"
         R"({"role":"user","content":"next"}],"thinking":{"type":"enabled"},"output_config":{"effort":"low"}})"},
        {"deepseek tool choice None removes the tools",
         deepseek(false),
         {msg(Role::User, "hi")},
         with(std::nullopt, ToolChoice{ToolChoice::Kind::None, ""}),
         R"({"model":"deepseek-chat","max_tokens":32768,"stream":true,"messages":[{"role":"user","content":"hi"}],)"
         R"("thinking":{"type":"disabled"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<kernel::ToolDef> tools = {{"bash", "Run a command", R"({"type":"object"})"}};
        if (c.options.tool_choice.kind != ToolChoice::Kind::None) tools.clear();
        Json body = build_body(c.settings, c.messages, tools, c.options);
        EXPECT_EQ(body.dump(), c.expected);
    }
}

TEST(AnthropicBody, ConversionAndMerging) {
    Message with_images = msg(Role::User, "look");
    with_images.images = {{"image/png", ""}};
    Message real_image = msg(Role::User, "");
    real_image.images = {{"", "QUJD"}};
    Message thinking_reply = msg(Role::Assistant, "ok");
    thinking_reply.reasoning_blocks = {{"thought", std::nullopt, std::string("anthropic")},
                                       {"", std::string("redacted-data"), std::string("anthropic")}};

    struct Case {
        const char* name;
        Settings settings;
        std::vector<Message> messages;
        const char* expected_messages;
    } cases[] = {
        {"images on but all empty: a one-block list", [] { auto s = plain(); s.supports_images = true; return s; }(),
         {with_images}, R"([{"role":"user","content":[{"type":"text","text":"look"}]}])"},
        {"images off: plain string", plain(), {with_images}, R"([{"role":"user","content":"look"}])"},
        {"image without text or media type", [] { auto s = plain(); s.supports_images = true; return s; }(),
         {real_image},
         R"([{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"application/octet-stream","data":"QUJD"}}]}])"},
        {"a tool result without id between two valid ones; then user text merges in",
         plain(),
         {tool_result("a", "1"), tool_result("", "lost"), tool_result("b", "2", true), msg(Role::User, "go on")},
         R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1","is_error":false},)"
         R"({"type":"tool_result","tool_use_id":"b","content":"2","is_error":true},{"type":"text","text":"go on"}]}])"},
        {"only id-less tool results: nothing added, user strings merged",
         plain(), {msg(Role::User, "a"), tool_result("", "x"), msg(Role::User, "b"), msg(Role::User, "")},
         R"([{"role":"user","content":"a\n\nb"}])"},
        {"plain dialect with thinking: own blocks back, redacted by data",
         plain(true), {msg(Role::User, "q"), thinking_reply},
         R"([{"role":"user","content":"q"},{"role":"assistant","content":[)"
         R"({"type":"thinking","thinking":"thought","signature":""},{"type":"redacted_thinking","data":"redacted-data"},)"
         R"({"type":"text","text":"ok"}]}])"},
        {"thinking flag clear: no block kept, plain text", plain(false), {msg(Role::User, "q"), thinking_reply},
         R"([{"role":"user","content":"q"},{"role":"assistant","content":"ok"}])"},
        {"plain dialect keeps an empty assistant message", plain(), {msg(Role::User, "q"), msg(Role::Assistant, "")},
         R"([{"role":"user","content":"q"},{"role":"assistant","content":""}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two trailing turns take the message breakpoints, so the turns under test stay as converted.
        std::vector<Message> messages = c.messages;
        messages.push_back(msg(Role::Assistant, "tail"));
        messages.push_back(msg(Role::User, "end"));
        Json body = build_body(c.settings, messages, {}, {});
        Json converted = body["messages"];
        ASSERT_GE(converted.size(), 2u);
        converted.erase(converted.size() - 1);
        converted.erase(converted.size() - 1);
        EXPECT_EQ(converted.dump(), c.expected_messages);
    }
}

TEST(AnthropicBody, ThinkingEffortAndToolChoiceKeys) {
    struct Case {
        const char* name;
        Settings settings;
        RequestOptions options;
        const char* tool_choice;  // "" when absent
        const char* thinking;
        const char* output_config;
    } cases[] = {
        {"plain, thinking, Required", plain(true), with(std::nullopt, ToolChoice{ToolChoice::Kind::Required, ""}),
         R"({"type":"any"})", "", ""},
        {"plain, thinking, Auto", plain(true), with(std::nullopt), "", R"({"type":"adaptive"})", ""},
        {"plain, thinking, Specific", plain(true), with(ReasoningEffort::Max, ToolChoice::specific("bash")),
         R"({"type":"tool","name":"bash"})", "", R"({"effort":"max"})"},
        {"plain, no thinking, effort high", plain(false), with(ReasoningEffort::High, ToolChoice{ToolChoice::Kind::None, ""}),
         R"({"type":"none"})", "", R"({"effort":"high"})"},
        {"deepseek, no thinking, effort high", deepseek(false), with(ReasoningEffort::High), "",
         R"({"type":"disabled"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json body = build_body(c.settings, {msg(Role::User, "hi")}, {}, c.options);
        auto text = [&](const char* key) { return body.contains(key) ? body[key].dump() : std::string(); };
        EXPECT_EQ(text("tool_choice"), c.tool_choice);
        EXPECT_EQ(text("thinking"), c.thinking);
        EXPECT_EQ(text("output_config"), c.output_config);
        EXPECT_FALSE(body.contains("temperature"));
    }
}

TEST(AnthropicBody, DialectRefusals) {
    struct Case {
        Settings settings;
        RequestOptions options;
        const char* refusal;  // "" when accepted
    } cases[] = {
        {deepseek(true), with(ReasoningEffort::Medium), "DeepSeek Messages supports reasoning effort low, high or max"},
        {deepseek(true), with(ReasoningEffort::XHigh), "DeepSeek Messages supports reasoning effort low, high or max"},
        {deepseek(true), with(ReasoningEffort::Max), ""},
        {deepseek(false), with(ReasoningEffort::Medium), ""},
        {deepseek(false), with(std::nullopt, ToolChoice{ToolChoice::Kind::Required, ""}),
         "DeepSeek Messages forced tool choice is not supported by this adapter"},
        {deepseek(false), with(std::nullopt, ToolChoice::specific("bash")),
         "DeepSeek Messages forced tool choice is not supported by this adapter"},
        {deepseek(false), with(std::nullopt, ToolChoice{ToolChoice::Kind::None, ""}), ""},
        {plain(true), with(ReasoningEffort::Medium, ToolChoice{ToolChoice::Kind::Required, ""}), ""},
    };
    for (const auto& c : cases) {
        auto refusal = dialect_refusal(c.settings, c.options);
        EXPECT_EQ(refusal ? refusal->message : "", c.refusal);
        if (refusal) {
            EXPECT_FALSE(refusal->retryable);
            EXPECT_FALSE(refusal->http_status);
            EXPECT_TRUE(refusal->code.empty());
        }
    }
}

std::vector<std::string> breakpoint_paths(const Json& body) {
    std::vector<std::string> out;
    std::function<void(const Json&, const std::string&)> walk = [&](const Json& v, const std::string& path) {
        if (v.is_object()) {
            for (auto& [k, x] : v.items()) {
                if (k == "cache_control") out.push_back(path);
                else walk(x, path + "/" + k);
            }
        } else if (v.is_array()) {
            for (std::size_t i = 0; i < v.size(); ++i) walk(v[i], path + "/" + std::to_string(i));
        }
    };
    walk(body, "");
    return out;
}

TEST(AnthropicBody, CacheBreakpoints) {
    Message reply = msg(Role::Assistant, "");
    reply.reasoning_blocks = {{"t", std::string("s"), std::string("anthropic")}};
    reply.tool_calls = {{"toolu_1", "bash", "{}"}};
    std::vector<kernel::ToolDef> tools = {{"read", "Read", "{}"}, {"bash", "Run", "{}"}};

    // Tools, system, and the last two messages that have an eligible block; the thinking-only
    // assistant message before the last is skipped and does not count.
    Message thinking_only = msg(Role::Assistant, "");
    thinking_only.reasoning_blocks = {{"t", std::string("s"), std::string("anthropic")}};
    Json full = build_body(plain(true),
                           {msg(Role::System, "sys"), msg(Role::User, "first"), reply, tool_result("toolu_1", "out"),
                            thinking_only, msg(Role::User, "last")},
                           tools, {});
    EXPECT_EQ(breakpoint_paths(full),
              (std::vector<std::string>{"/system/0", "/messages/2/content/0", "/messages/4/content/0", "/tools/1"}));
    EXPECT_EQ(full["system"].dump(), R"([{"type":"text","text":"sys","cache_control":{"type":"ephemeral"}}])");

    // No tools, no system: still only two message breakpoints; the final string became a block.
    Json bare = build_body(plain(), {msg(Role::User, "a"), msg(Role::Assistant, "b"), msg(Role::User, "c")}, {}, {});
    EXPECT_EQ(breakpoint_paths(bare), (std::vector<std::string>{"/messages/1/content/0", "/messages/2/content/0"}));
    EXPECT_EQ(bare["messages"][0]["content"], "a");

    // The DeepSeek dialect sets none.
    EXPECT_TRUE(breakpoint_paths(build_body(deepseek(true), {msg(Role::System, "s"), msg(Role::User, "u")}, tools,
                                            with(ReasoningEffort::High)))
                    .empty());
}

}  // namespace
}  // namespace quorvel::capabilities::provider::anthropic
