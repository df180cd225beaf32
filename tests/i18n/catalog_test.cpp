// The two message catalogues in full: every id in both languages with matching tokens, the
// composed entries in both languages, and allocation-free lookups of fixed texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <string>

#include "i18n/detail/catalog_data.hpp"
#include "i18n/lookup.hpp"

namespace {
// Allocations counted while `g_counting` is set (lookups run on the test's own thread).
std::atomic<bool> g_counting{false};
// The replaced operator new serves the whole program, so other threads may reach the flag and the
// count; as atomics they can be touched from there without a data race.
std::atomic<long> g_allocations{0};
}  // namespace

// Frees what the replaced operator new took from malloc; GCC cannot see the pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    // Counting must not allocate, or this function would call itself; it does atomic operations
    // and nothing else.
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which here would look like running out of memory, so an empty
    // request asks for one byte.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both forms of delete must give it to free;
// the sized one, which the compiler may choose, ignores the size. The standard array forms call
// these by default.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quorvel::i18n {
namespace {

using detail::CatalogEntry;

// What a text needs from outside and hands on: argument numbers, lookup placeholders,
// references to other entries, helpers and terminal colour sequences.
struct Signature {
    // A set: a translation may use an argument again or in another order, but may not drop one or
    // add one. The multisets below also count repeats.
    std::set<unsigned> args;
    std::multiset<std::string> placeholders, references, helpers, colours;
    bool operator==(const Signature&) const = default;
};

// Walks the text once and records each token by how it starts: an escape character, or a brace
// followed by a digit, `@`, `=` or one of four known names. A brace followed by anything else
// counts as plain text and leaves no trace.
Signature signature_of(std::string_view t) {
    Signature s;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\x1b') {
            std::size_t m = t.find('m', i);
            // Takes the sequence from the escape character through its `m`, so ESC[1m is kept as
            // four characters. Without an `m` just the escape character is kept.
            s.colours.insert(std::string(t.substr(i, m == std::string_view::npos ? 1 : m - i + 1)));
            continue;
        }
        // The length check guards the look at t[i + 1] below: a brace at the very end opens
        // nothing.
        if (t[i] != '{' || i + 1 == t.size()) continue;
        char c = t[i + 1];
        if (c >= '0' && c <= '9') {
            unsigned n = 0;
            // Reads all the digits, so {12} is argument 12 and not 1. What follows the digits, up
            // to the closing brace, isn't compared.
            for (std::size_t j = i + 1; j < t.size() && t[j] >= '0' && t[j] <= '9'; ++j) n = n * 10 + (t[j] - '0');
            s.args.insert(n);
        } else if (c == '@') {
            // Kept whole with its braces; the reference test below relies on that when it reads
            // the letter at index 2 and the number from index 3.
            s.references.insert(std::string(t.substr(i, t.find('}', i) - i + 1)));
        } else if (c == '=') {
            s.helpers.insert(std::string(t.substr(i, t.find('}', i) - i + 1)));
        } else {
            for (std::string_view p : {"{brand}", "{oauth}", "{user_dir}", "{project_dir}"}) {
                if (t.substr(i, p.size()) == p) s.placeholders.insert(std::string(p));
            }
        }
    }
    return s;
}

// One catalogue: `en` and `zh` point to arrays of `count` entries where the same index is the same
// message. The Book doesn't own them.
struct Book {
    const char* name;
    const CatalogEntry* en;
    const CatalogEntry* zh;
    std::size_t count;
    std::set<std::size_t> empty_allowed;  // ids whose text is empty in both languages
    std::set<std::size_t> same_allowed;   // ids whose Chinese is the English: nothing to translate
};

// The lists are exact, not just tolerated exceptions: an id in the first must be empty in both
// languages, and among the rest an id must be in the second exactly when the two texts are equal.
const Book kBooks[] = {
    {"Msg", detail::kMsgEn, detail::kMsgZh, kMsgIdCount, {973},
     {252, 256, 560, 561, 645, 646, 655, 677, 879, 880, 882, 886, 887, 926, 960, 962, 973, 1040, 1075, 1078, 1100,
      1120, 1166}},
    {"TextMsg", detail::kTextEn, detail::kTextZh, kTextMsgIdCount, {53, 885},
     {5, 26, 38, 50, 53, 79, 199, 200, 302, 305, 308, 311, 490, 682, 690, 693, 694, 714, 724, 770, 885, 909}},
};

TEST(Catalogues, EveryIdInBothLanguagesWithTheSameTokens) {
    // Pins the sizes: adding or removing an id fails here until the number is changed along with
    // the catalogues.
    EXPECT_EQ(kMsgIdCount, 1182u);
    EXPECT_EQ(kTextMsgIdCount, 953u);
    for (const Book& book : kBooks) {
        for (std::size_t id = 0; id < book.count; ++id) {
            const CatalogEntry& en = book.en[id];
            const CatalogEntry& zh = book.zh[id];
            ASSERT_TRUE(en.present && zh.present) << book.name << " " << id;
            if (book.empty_allowed.count(id)) {
                EXPECT_TRUE(en.text.empty() && zh.text.empty()) << book.name << " " << id;
                continue;
            }
            EXPECT_FALSE(en.text.empty()) << book.name << " " << id;
            EXPECT_FALSE(zh.text.empty()) << book.name << " " << id;
            EXPECT_EQ(signature_of(en.text), signature_of(zh.text)) << book.name << " " << id << "\n"
                                                                    << en.text << "\n" << zh.text;
            // Fails both ways: for an unlisted text left in English and for a listed one that has
            // since been translated.
            EXPECT_EQ(en.text == zh.text, book.same_allowed.count(id) == 1) << book.name << " " << id << ": " << en.text;
        }
    }
}

// Reads the references of the English texts alone; the test above already holds the Chinese ones
// to the same tokens.
TEST(Catalogues, ReferencesPointAtFixedTextsInTheSameLanguage) {
    for (const Book& book : kBooks) {
        for (std::size_t id = 0; id < book.count; ++id) {
            for (const std::string& ref : signature_of(book.en[id].text).references) {
                // In {@T12} index 2 is `T`, for the TextMsg book, and stoul reads 12 from index 3
                // and stops at the brace. Another letter means the Msg book.
                bool text = ref[2] == 'T';
                std::size_t target = std::stoul(ref.substr(3));
                EXPECT_LT(target, text ? kTextMsgIdCount : kMsgIdCount) << book.name << " " << id << " " << ref;
            }
        }
    }
    // Id 252 is on the same-text list and still gives different words: what both catalogues store
    // is a reference, and it is followed in the language asked for.
    EXPECT_EQ(msg_catalog(UiLanguage::English, Msg(MsgId(252))), "Edit");
    EXPECT_EQ(msg_catalog(UiLanguage::Chinese, Msg(MsgId(252))), "编辑");
    EXPECT_TRUE(msg_catalog(UiLanguage::Chinese, Msg(MsgId(960))).is_borrowed());
}

TEST(Catalogues, WiderTextsOfTheSameKindAreSingleSpaced) {
    // Runs of spaces mid-sentence would show as holes in the message.
    for (auto language : {UiLanguage::English, UiLanguage::Chinese}) {
        std::string text = msg_catalog(language, Msg(MsgId(1142), {"a.log", "9 MB", "4 MB"})).str();
        EXPECT_EQ(text.find("  "), std::string::npos) << text;
    }
    EXPECT_EQ(msg_catalog(UiLanguage::English, Msg(MsgId(1142), {"a.log", "9 MB", "4 MB"})),
              "a.log is 9 MB, too big to paste (the limit is 4 MB). What is in the composer is re-sent every turn; "
              "ask the model to read the file itself and it will read only the lines it needs.");
}

// `args` refers to arrays made by the braces in the table and living as long as the table, so a
// case must not be copied to outlive it.
struct Composed {
    bool text_book;
    std::uint16_t id;
    std::initializer_list<MsgArg> args;
    std::string_view en, zh;
};

// Many cases sit on either side of a choice. In 161 a wait of 0 drops the attempt and the seconds;
// 185 gives `1 model` but `0 models`; 703 prints 999 as it is and 12345 as 12.35K. Entry 1181
// names the old version and the count when that version is known and there are 3 releases, but not
// for 1. In 770 the columns pad to 3, 8, 9 and 8 characters, and longer values push the rest along
// uncut.
TEST(Catalogues, ComposedEntriesInBothLanguages) {
    // An optional argument that is absent takes its clause with it: 233 with two of these loses
    // both the reason and the retry time.
    const std::optional<std::string_view> none;
    const Composed cases[] = {
        {false, 77, {false, false, false}, "↑↓ scroll · PgUp/PgDn page · esc closes", "↑↓ 滚动 · PgUp/PgDn 翻页 · esc 关闭"},
        {false, 77, {true, true, true},
         "tab switches · ↑↓ scroll · PgUp/PgDn page · click a title to open it · esc back to the list",
         "tab 切换 · ↑↓ 滚动 · PgUp/PgDn 翻页 · 点击标题打开链接 · esc 回到列表"},
        {false, 161, {2u, 5u, 0u}, "retrying model request", "正在重试模型请求"},
        {false, 161, {2u, 5u, 7u}, "provider recovery 2/5 · 7s", "provider 恢复 2/5 · 7s"},
        {false, 162, {0u, 5u, 7u}, "evaluating goal", "正在评估目标"},
        {false, 162, {1u, 5u, 0u}, "retrying goal evaluation", "正在重试目标评估"},
        {false, 162, {1u, 5u, 3u}, "evaluation recovery 1/5 · 3s", "评估恢复 1/5 · 3s"},
        {false, 166, {0u, 0u}, "team · ↑↓ to pick · Enter to switch · Esc to go back", "团队 · ↑↓ 选择 · Enter 切换 · Esc 返回"},
        {false, 232, {std::string_view(""), none},
         "the 5-hour window is used up; it reopens later · what was done is kept · switch model or try again later",
         "5 小时窗口的额度已用完；稍后恢复 · 已完成的内容都保留 · 可切换模型或稍后再试"},
        {false, 232, {std::string_view("14:00"), std::optional<std::string_view>("2h")},
         "the 5-hour window is used up; it reopens around 14:00 (2h left) · what was done is kept · switch model or try "
         "again later",
         "5 小时窗口的额度已用完；预计 14:00 左右恢复（还剩 2h） · 已完成的内容都保留 · 可切换模型或稍后再试"},
        {false, 233, {none, none}, "rate limited (HTTP 429) · what was done is kept · try again later or switch model",
         "触发限流（HTTP 429） · 已完成的内容都保留 · 请稍后再试或切换模型"},
        {false, 233, {std::optional<std::string_view>("slow down"), std::optional<std::string_view>("30s")},
         "rate limited (HTTP 429): slow down (retry in about 30s) · what was done is kept · try again later or switch model",
         "触发限流（HTTP 429）：slow down（约 30s 后重试） · 已完成的内容都保留 · 请稍后再试或切换模型"},
        {false, 396, {1u}, "1 long line cut", "1 行过长已截断"},
        {false, 396, {0u}, "0 long lines cut", "0 行过长已截断"},
        {false, 814, {1u}, "1 image attached", "附 1 张图"},
        {false, 869, {2u}, "waiting for 2 background tasks to finish", "等待 2 个后台任务完成"},
        {false, 420, {"lint", 4u, true}, "I started lint in the background — 4 files change in this scope.",
         "我已在后台启动 lint —— 此范围内有 4 个文件改动。"},
        {false, 420, {"lint", 0u, false}, "I started lint in the background.", "我已在后台启动 lint。"},
        {false, 963, {3u, 2u, 0u, 1u}, "3 loaded · 2 scan directories · 1 loading failures\nUse /skills for details.",
         "已加载 3 个 · 扫描 2 个目录 · 1 个加载失败\n用 /skills 查看详情。"},
        {false, 1181, {std::optional<std::string_view>("v5.2.3"), "v5.2.6", 3u, "A\nB\nC", true},
         "Updated from v5.2.3 to v5.2.6 (3 releases): A, B, C, and more. Type /changelog for the full notes",
         "已从 v5.2.3 更新到 v5.2.6（共 3 个版本）：A、B、C 等。输入 /changelog 查看完整说明"},
        {false, 1181, {none, "v5.2.6", 3u, "A", false}, "Updated to v5.2.6: A. Type /changelog for the full notes",
         "已更新到 v5.2.6：A。输入 /changelog 查看完整说明"},
        {false, 1181, {std::optional<std::string_view>("v5.2.5"), "v5.2.6", 1u, "A", false},
         "Updated to v5.2.6: A. Type /changelog for the full notes", "已更新到 v5.2.6：A。输入 /changelog 查看完整说明"},
        {true, 36, {1u, 2u}, "  ✓ Added 1 account · 2 models:\n", "  ✓ 已添加 1 个账号 · 2 个模型：\n"},
        {true, 185, {1u}, "1 model", "1 个模型"},
        {true, 185, {0u}, "0 models", "0 个模型"},
        {true, 18, {"http://h", "html", none},
         "✗ Connection check: http://h is not an OpenAI-compatible endpoint (it returned html). The base_url may be "
         "missing or have the wrong version path (such as /v1 or /v4); check the provider's documentation.",
         "✗ 连通检测：http://h 不是 OpenAI 兼容接口（返回了 html）。base_url 可能少了或写错了版本路径（如 "
         "/v1、/v4），请对照服务商文档检查。"},
        {true, 247, {"bash", ""}, "Allow bash?", "允许 bash？"},
        {true, 247, {"bash", "ls"}, "Allow bash(ls)?", "允许 bash（ls）？"},
        {true, 491, {"skill", "x", "AlreadyInstalled"}, "  - skill:x (\"AlreadyInstalled\")\n",
         "  - skill:x（\"AlreadyInstalled\"）\n"},
        {true, 703, {"done", 3u, 4u, "12s", std::uint64_t{12345}, none}, "✓ done · 3 rounds · 4 tools · 12s · 12.35K tokens",
         "✓ done · 3 轮 · 4 工具 · 12s · 12.35K tokens"},
        {true, 703, {"done", 3u, 4u, "12s", std::uint64_t{999}, std::optional<std::string_view>("40")},
         "✓ done · 3 rounds · 4 tools · 12s · 999 tokens · 40% cached",
         "✓ done · 3 轮 · 4 工具 · 12s · 999 tokens · 40% cached"},
        {true, 704, {none, 1u, 0u, "x", std::uint64_t{5}}, "✗ Stopped · 1 rounds · 0 tools · x · 5 tokens",
         "✗ 已中断 · 1 轮 · 0 工具 · x · 5 tokens"},
        {true, 705, {std::optional<std::string_view>("rule"), 1u, 0u, "x", std::uint64_t{5}},
         "✗ Turn stopped by security policy: rule · 1 rounds · 0 tools · x · 5 tokens",
         "✗ 安全策略已终止本回合：rule · 1 轮 · 0 工具 · x · 5 tokens"},
        {true, 733, {1u, "9K", "2K"}, "(compacted — dropped 1 message, 9K → 2K tokens)\n",
         "（已压缩 —— 丢弃 1 条消息，9K → 2K tokens）\n"},
        {true, 733, {0u, "9K", "2K"}, "(compacted — dropped 0 messages, 9K → 2K tokens)\n",
         "（已压缩 —— 丢弃 0 条消息，9K → 2K tokens）\n"},
        {true, 770, {7u, "ab12", "running", "3m", "fix"}, "  7   ab12      running    3m        fix\n",
         "  7   ab12      running    3m        fix\n"},
        {true, 770, {1234u, "abcdefghij", "cancelled!", "123456789", "s"}, "  1234 abcdefghij  cancelled!  123456789  s\n",
         "  1234 abcdefghij  cancelled!  123456789  s\n"},
        {true, 892, {0u},
         "Automatic recovery is disabled. Safely preservable content was kept. Check the connection or model service, "
         "then send 'continue'.",
         "自动恢复已禁用。已保留可安全保存的内容，请检查连接或模型服务后回复「继续」。"},
        {true, 892, {3u},
         "Automatic recovery reached this turn's limit (3). Safely preservable content was kept. Check the connection "
         "or model service, then send 'continue'.",
         "自动恢复已达到本轮上限（3 次）。已保留可安全保存的内容，请检查连接或模型服务后回复「继续」。"},
    };
    for (const Composed& c : cases) {
        for (auto language : {UiLanguage::English, UiLanguage::Chinese}) {
            // Both books get the language from the call, one by the function's name and one as an
            // argument, so the test needs no set_ui_language.
            std::string got = c.text_book
                                  ? (language == UiLanguage::Chinese ? text_catalog_zh(TextMsg(TextMsgId(c.id), c.args))
                                                                     : text_catalog_en(TextMsg(TextMsgId(c.id), c.args)))
                                        .str()
                                  : msg_catalog(language, Msg(MsgId(c.id), c.args)).str();
            EXPECT_EQ(got, language == UiLanguage::Chinese ? c.zh : c.en)
                << (c.text_book ? "TextMsg " : "Msg ") << c.id << (language == UiLanguage::Chinese ? " zh" : " en");
        }
    }
}

// The hints are stored both whole and in pieces, so this fails when one is reworded without the
// other. The first hint joins without gaps, the others with two spaces that belong to neither
// piece.
TEST(Catalogues, PiecesJoinToTheWholeHints) {
    for (auto language : {UiLanguage::English, UiLanguage::Chinese}) {
        auto t = [&](std::uint16_t id) {
            return (language == UiLanguage::Chinese ? text_catalog_zh(TextMsg(TextMsgId(id)))
                                                    : text_catalog_en(TextMsg(TextMsgId(id))))
                .str();
        };
        EXPECT_EQ(t(301) + t(302) + t(303), t(304));
        EXPECT_EQ(t(305) + "  " + t(306), t(307));
        EXPECT_EQ(t(308) + "  " + t(309), t(310));
        EXPECT_EQ(t(311) + "  " + t(312), t(313));
        // The keyboard help with the newline chords put in.
        std::string with = msg_catalog(language, Msg(MsgId(369), {"Alt+Enter"})).str();
        std::string base = msg_catalog(language, Msg(MsgId(368))).str();
        // The chords looked for are exactly the 20 characters replaced below. The position is
        // asserted first because replace throws when it starts past the end.
        std::size_t at = base.find("Shift+Enter / Ctrl+J");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(with, base.replace(at, 20, "Alt+Enter"));
    }
}

TEST(Catalogues, FixedTextsAreBorrowedWithoutAllocating) {
    // Set before counting starts, so anything the switch itself allocates isn't counted; `tr` and
    // `tr_text` are called without a language and use this one.
    set_ui_language(UiLanguage::Chinese);
    long before = g_allocations.load();
    g_counting = true;
    std::size_t total = 0;
    for (int round = 0; round < 100; ++round) {
        total += tr(Msg(MsgId(1))).view().size();
        total += tr_text(TextMsg(TextMsgId(137))).view().size();
        total += tr(Msg(MsgId(252))).view().size();  // another entry's fixed text
    }
    // Counting ends before the expectations, which may allocate, and the language goes back to
    // English so later tests don't inherit Chinese.
    g_counting = false;
    set_ui_language(UiLanguage::English);
    EXPECT_EQ(g_allocations.load() - before, 0);
    // Using the sum gives the lookups a visible result and shows that they returned text.
    EXPECT_GT(total, 0u);
}

}  // namespace
}  // namespace quorvel::i18n
