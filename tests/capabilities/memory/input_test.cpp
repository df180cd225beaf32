// The memory command parser: arguments it builds and the messages it refuses with, in English and Chinese.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities/memory/input.hpp"
#include "i18n/language.hpp"

namespace quorvel::capabilities::memory {
namespace {

// Feeds command text to the memory parser and checks the JSON arguments or the message that comes
// back. An action name and the rest of the line go in, and the text may turn the action into
// another one. Messages follow a UI language that is global to the process, so LanguageScope sets
// it for a block and puts the earlier one back on destruction; otherwise a test would leave its
// language to those after it.
struct LanguageScope {
    explicit LanguageScope(i18n::UiLanguage language) : before(i18n::current_ui_language()) {
        i18n::set_ui_language(language);
    }
    ~LanguageScope() { i18n::set_ui_language(before); }
    i18n::UiLanguage before;
};

TEST(MemoryCommandInput, ArgumentsBuilt) {
    struct Case {
        const char* action;
        const char* text;
        const char* arguments;
        // Reported beside the arguments, not in them, so it needs its own column.
        bool json = false;
    };
    // Options are read up to the first word of content: in "use tabs --pin" the rest is plain
    // text. A bare -- ends the options, so content may start with dashes. Quotes group an option's
    // value but stay in the content, as in the update case, and a tab inside content survives.
    // Under list, a first word such as update or unpin picks the action, unpin becoming pin with
    // false. A repeated option keeps its last value. With forget, --id turns the action into
    // deprecate, while a bare keyword leaves it as forget.
    const Case cases[] = {
        {"remember", "--topic style use\ttabs", R"({"action":"remember","topic":"style","content":"use\ttabs"})"},
        {"remember", "use tabs --pin", R"({"action":"remember","content":"use tabs --pin"})"},
        {"remember", "--source 'design doc' -- --not-an-option", R"({"action":"remember","source":"design doc","content":"--not-an-option"})"},
        {"list", "unpin m-1", R"({"action":"pin","pinned":false,"id":"m-1"})"},
        {"list", "update m-1", R"({"action":"update","id":"m-1"})"},
        {"list", "update m-1 \"new text\" stays", R"({"action":"update","id":"m-1","content":"\"new text\" stays"})"},
        {"list", "--json --local", R"({"action":"list","scope":"local"})", true},
        {"list", "--topic a --topic b -g", R"({"action":"list","topic":"b","scope":"global"})"},
        {"forget", "--id m-1", R"({"action":"deprecate","id":"m-1"})"},
        {"forget", "Old Habit", R"({"action":"forget","keyword":"Old Habit"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.text);
        auto parsed = parse_memory_command(c.action, c.text);
        ASSERT_TRUE(parsed) << parsed.error().message();
        // Parsing both sides makes spacing irrelevant, but ordered_json compares objects as
        // sequences, so the order of the keys counts.
        EXPECT_EQ(nlohmann::ordered_json::parse(parsed->arguments), nlohmann::ordered_json::parse(c.arguments));
        EXPECT_EQ(parsed->json, c.json);
    }
}

TEST(MemoryCommandInput, RefusalsInBothLanguages) {
    struct Case {
        const char* action;
        const char* text;
        const char* english;
        const char* chinese;
    };
    // An option name is not accepted as another option's value, so "--topic --pin" lacks one. The
    // duration is checked before its use: 0 fails on its range, while 5 is in range and is refused
    // because a listing takes no lifetime. An option known elsewhere gets another message than an
    // unknown one, as --pin and --everything show under list.
    const Case cases[] = {
        {"list", "pin", "This memory action requires an entry ID", "此记忆操作需要条目 ID"},
        {"list", "update m-1 --status archived", "Memory status must be active, outdated or deprecated",
         "记忆状态只能是 active、outdated 或 deprecated"},
        {"list", "--topic", "--topic requires a value", "--topic 需要一个值"},
        {"list", "--topic --pin", "--topic requires a value", "--topic 需要一个值"},
        {"list", "--ttl-days 0", "Duration must be an integer from 1 to 36500 days", "期限必须是 1 至 36500 的整数天数"},
        {"list", "--ttl-days soon", "Duration must be an integer from 1 to 36500 days",
         "期限必须是 1 至 36500 的整数天数"},
        {"list", "--ttl-days 5", "Expiry options conflict or are unsupported for this action",
         "到期选项冲突，或不适用于此操作"},
        {"list", "--expired --expiring-within 3", "Expiry options conflict or are unsupported for this action",
         "到期选项冲突，或不适用于此操作"},
        {"forget", "--id m-1 word", "Do not combine an exact ID with a deletion keyword", "不能同时指定 ID 和删除关键词"},
        {"forget", "", "/forget requires a keyword, or --id for exact deprecation", "/forget 需要关键词，或用 --id 精确废弃"},
        {"remember", "--pin", "/remember requires memory content", "/remember 需要记忆正文"},
        {"remember", "'unclosed", "Unclosed quote in memory arguments", "记忆参数的引号未闭合"},
        {"remember", "'quoted'word", "A quoted argument must be followed by whitespace", "引号后的参数需要空格"},
        {"list", "update m-1 --json", "--json is only supported for memory listing", "--json 仅用于记忆列表"},
        {"list", "--pin", "Memory listing supports --topic, --status and scope filters",
         "记忆列表支持 --topic、--status 和范围筛选"},
        {"list", "purge", "Usage: /memory [filters], or /memory update|pin|unpin|deprecate <ID>",
         "用法：/memory [筛选参数]，或 /memory update|pin|unpin|deprecate <ID>"},
        {"list", "--everything", "Unknown memory option: --everything", "不认识记忆参数：--everything"},
        {"list", "list extra", "This memory action does not accept content", "此记忆操作不接受正文参数"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.text);
        {
            // The block ends this scope before the Chinese one starts. The command is parsed again
            // for each language, and its message is read while that language is still set.
            LanguageScope english(i18n::UiLanguage::English);
            auto parsed = parse_memory_command(c.action, c.text);
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message(), c.english);
        }
        LanguageScope chinese(i18n::UiLanguage::Chinese);
        auto parsed = parse_memory_command(c.action, c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), c.chinese);
    }
}

TEST(MemoryCommandInput, NextTokenKeepsSpacesInsideQuotes) {
    // The quotes are removed from the token, and blanks before it and between it and the rest are
    // skipped.
    auto token = next_token("  \"two words\"  rest of it");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->token, "two words");
    EXPECT_EQ(token->rest, "rest of it");
    // U+3000 takes three bytes in UTF-8, and the rest must start after the last of them.
    auto plain = next_token("word\u3000next");  // an ideographic space ends a token too
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->token, "word");
    EXPECT_EQ(plain->rest, "next");
}

}  // namespace
}  // namespace quorvel::capabilities::memory
