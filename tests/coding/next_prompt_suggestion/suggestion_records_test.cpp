// The suggestion's conversation records: which conversations give none, the exact record lines,
// redaction of tool arguments, shortening of long values and the newest-first budget.
#include <gtest/gtest.h>

#include "coding/next_prompt_suggestion/suggestion_records.hpp"

namespace quorvel::coding::next_prompt_suggestion {
namespace {

kernel::Message records_msg(kernel::Role role, std::string text) {
    kernel::Message m;
    m.role = role;
    m.text = std::move(text);
    return m;
}
kernel::Message records_user(std::string text) { return records_msg(kernel::Role::User, std::move(text)); }
kernel::Message records_reply(std::string text) { return records_msg(kernel::Role::Assistant, std::move(text)); }
kernel::Message records_calls(std::string text, std::vector<kernel::ToolCall> calls) {
    kernel::Message m = records_reply(std::move(text));
    m.tool_calls = std::move(calls);
    return m;
}
kernel::Message records_result(std::optional<std::string> id, std::string text, bool error = false) {
    kernel::Message m = records_msg(kernel::Role::Tool, std::move(text));
    m.tool_call_id = std::move(id);
    m.is_error = error;
    return m;
}
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(PromptSuggestion, RecordsOfAConversationKeepOrderDropSystemAndSyntheticAndPairResults) {
    kernel::Message hidden = records_user("injected reminder");
    hidden.synthetic = true;
    const std::vector<kernel::Message> conversation = {
        records_msg(kernel::Role::System, "system prompt"),
        records_user("  fix the build  "),
        hidden,
        records_calls("Looking.", {{"c1", "bash", R"({"command":"make","timeout":5})"}, {"c2", "read", R"({"path":"a.c"})"}}),
        records_result("c2", "int main;"),
        records_result("c1", "error: x\n", /*error=*/true),
        records_calls("   ", {{"c3", "bash", "not json"}}),
        records_result("c3", "ok"),
        records_reply("Fixed it.\n"),
    };
    const std::string expected =
        R"({"type":"message","role":"user","text":"fix the build"})"
        "\n"
        R"({"type":"message","role":"assistant","text":"Looking."})"
        "\n"
        R"({"type":"tool_call","id":"c1","name":"bash","arguments":{"command":"<omitted 6 bytes>","_omitted_keys":["timeout"]}})"
        "\n"
        R"({"type":"tool_call","id":"c2","name":"read","arguments":{"path":"a.c"}})"
        "\n"
        R"({"type":"tool_result","id":"c2","status":"success","content":"int main;"})"
        "\n"
        R"({"type":"tool_result","id":"c1","status":"error","content":"error: x"})"
        "\n"
        R"({"type":"tool_call","id":"c3","name":"bash","arguments":{"unparsed":"<omitted 8 bytes>"}})"
        "\n"
        R"({"type":"tool_result","id":"c3","status":"success","content":"ok"})"
        "\n"
        R"({"type":"message","role":"assistant","text":"Fixed it."})";
    EXPECT_EQ(conversation_records(conversation), expected);
}

TEST(PromptSuggestion, ConversationsThatGiveNoRecords) {
    // Message texts are capped at 8,192 characters; escaped quotes double them past the budget.
    const std::string big(kMessageTextCap, '"');
    struct Case {
        const char* name;
        std::vector<kernel::Message> messages;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"only a system message", {records_msg(kernel::Role::System, "s")}},
        {"reply with tool calls last", {records_user("go"), records_calls("doing", {{"c1", "bash", "{}"}})}},
        {"blank reply last", {records_user("go"), records_reply(" \n\t")}},
        {"user message last", {records_reply("hi"), records_user("go")}},
        {"result without id",
         {records_user("go"), records_calls("", {{"c1", "bash", "{}"}}), records_result(std::nullopt, "x"),
          records_reply("done")}},
        {"result of another call",
         {records_user("go"), records_calls("", {{"c1", "bash", "{}"}}), records_result("c9", "x"), records_reply("done")}},
        {"result repeated",
         {records_user("go"), records_calls("", {{"c1", "bash", "{}"}}), records_result("c1", "x"),
          records_result("c1", "x"), records_reply("done")}},
        {"call without result",
         {records_user("go"), records_calls("", {{"c1", "bash", "{}"}, {"c2", "bash", "{}"}}),
          records_result("c1", "x"), records_reply("done")}},
        {"call id twice",
         {records_user("go"), records_calls("", {{"c1", "bash", "{}"}, {"c1", "bash", "{}"}}),
          records_result("c1", "x"), records_reply("done")}},
        {"stray tool result", {records_user("go"), records_result("c1", "x"), records_reply("done")}},
        {"newest entry over the budget", {records_user("go"), records_reply(big)}},
        {"only assistant entries", {records_reply("hello"), records_reply("still here")}},
    };
    for (const Case& c : cases) EXPECT_EQ(conversation_records(c.messages), std::nullopt) << c.name;
}

TEST(PromptSuggestion, BudgetTakesNewestEntriesAndNeverLooksPastTheFirstThatDoesNotFit) {
    // Each message record costs its text plus its keys (43 or 48 characters); 7,000 + 7,000 fit, a
    // third does not, and the small user message before it is never looked at.
    const std::string a(7'000, 'a');
    const std::string b(7'000, 'b');
    const std::vector<kernel::Message> conversation = {records_user("first"), records_reply(std::string(4'000, 'z')),
                                                       records_user(a), records_reply(b)};
    auto records = conversation_records(conversation);
    ASSERT_TRUE(records);
    EXPECT_EQ(records->find("first"), std::string::npos);
    EXPECT_EQ(records->find('z'), std::string::npos);
    EXPECT_EQ(records->find(R"({"type":"message","role":"user","text":"a)"), 0U);

    // A user message over the text cap keeps its tail behind an ellipsis.
    const std::string long_text = "head" + std::string(kMessageTextCap, 'm') + "tail";
    auto capped = conversation_records({records_user(long_text), records_reply("ok")});
    ASSERT_TRUE(capped);
    EXPECT_NE(capped->find("\"text\":\"\u2026" + std::string(kMessageTextCap - 5, 'm') + "tail\""), std::string::npos);
    EXPECT_EQ(capped->find("head"), std::string::npos);
}

TEST(PromptSuggestion, ToolArgumentsAreRedactedSizedOrKept) {
    struct Case {
        const char* arguments;
        std::string expected;
    };
    const std::string long_path = "/" + repeated("abcdefghij", 60);
    const std::string cut_path = long_path.substr(0, 255) + "\u2026" + long_path.substr(long_path.size() - 256);
    const Case cases[] = {
        {R"({"command":"ls -la","path":"src","timeout":30})",
         R"({"command":"<omitted 8 bytes>","path":"src","_omitted_keys":["timeout"]})"},
        {R"({"X-ApiKey":{"a":1},"AUTHORIZATION":7,"max_tokens":100,"Cookie_jar":null})",
         R"({"X-ApiKey":"<redacted>","AUTHORIZATION":"<redacted>","max_tokens":"<redacted>","Cookie_jar":"<redacted>"})"},
        {R"({"url":"https://h/p?q=1#frag","URI":"a#b?c","query":"x?y"})", R"({"url":"https://h/p","URI":"a","query":"x?y"})"},
        // Credentials inside an address are dropped with it; an "@" in the path is not one.
        {R"({"url":"https://bob:s3cr3t@git.example.com/r.git","uri":"ssh://t@ok@h:22/x@y","path":"a@b"})",
         R"({"url":"https://git.example.com/r.git","uri":"ssh://h:22/x@y","path":"a@b"})"},
        {R"({"Content":"é","patch":[1,2],"limit":5,"name":null})",
         R"({"Content":"<omitted 4 bytes>","patch":"<omitted 5 bytes>","limit":5,"name":null})"},
        {"not json", R"({"unparsed":"<omitted 8 bytes>"})"},
        {"[1,2,3]", R"({"unparsed":"<omitted 7 bytes>"})"},
        {R"({"z":1,"y":2})", R"({"_omitted_keys":["z","y"]})"},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitised_arguments(c.arguments), c.expected) << c.arguments;
    EXPECT_EQ(sanitised_arguments(R"({"path":")" + long_path + R"("})"), R"({"path":")" + cut_path + R"("})");
}

TEST(PromptSuggestion, ShorteningKeepsHeadAndTailAroundTheTruncationMarker) {
    EXPECT_EQ(truncate_middle("abcdefghij", 10), "abcdefghij");
    EXPECT_EQ(truncate_middle("abcdefghij", 5), "ab\u2026ij");
    EXPECT_EQ(truncate_middle("äöüßéàç", 4), "ä\u2026àç");
    EXPECT_EQ(keep_tail(std::string(kMessageTextCap, 'k')), std::string(kMessageTextCap, 'k'));

    // Short results are only trimmed; long ones without a marker are cut in the middle.
    EXPECT_EQ(shortened_tool_result("  done \n"), "done");
    const std::string plain = std::string(600, 'h') + std::string(600, 't');
    EXPECT_EQ(shortened_tool_result(plain), std::string(511, 'h') + "\u2026" + std::string(512, 't'));

    // With the marker: head and tail share what the marker leaves of 1,020 characters.
    const std::string marker = "[quorvel: output truncated, 5000 bytes omitted]";
    const std::string with_marker = std::string(900, 'h') + "  \n" + marker + "\n  " + std::string(900, 't');
    const std::size_t room = 1'020 - marker.size();
    EXPECT_EQ(shortened_tool_result(with_marker), std::string(room / 2, 'h') + "\u2026\n" + marker + "\n\u2026" +
                                                      std::string(room - room / 2, 't'));
    // A marker without its closing bracket is ordinary text.
    const std::string unclosed = std::string(900, 'h') + "[quorvel: output truncated" + std::string(900, 't');
    EXPECT_EQ(shortened_tool_result(unclosed), truncate_middle(unclosed, kToolResultCap));
}

}  // namespace
}  // namespace quorvel::coding::next_prompt_suggestion
