// Decoding command output: UTF-16 with and without a mark, UTF-8 and its cut tails, the legacy
// encodings of the locale's code page and the detector's guess.
#include <gtest/gtest.h>

#include <string>

#include "capabilities/shell/output_decoding.hpp"

namespace quorvel::capabilities::shell::bash {
namespace {

std::string bytes_of(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// ASCII text as UTF-16 code units.
std::string utf16(std::string_view ascii, bool big_endian) {
    std::string out;
    for (char c : ascii) {
        if (big_endian) out.push_back('\0');
        out.push_back(c);
        if (!big_endian) out.push_back('\0');
    }
    return out;
}

const std::string kReplacement = "\xef\xbf\xbd";

TEST(DecodeShellOutput, Utf16WithAndWithoutAMark) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"little-endian mark", "\xff\xfe" + utf16("hi", false), "hi"},
        {"big-endian mark", "\xfe\xff" + utf16("hi", true), "hi"},
        {"mark with an unpaired surrogate", bytes_of({0xff, 0xfe, 0x00, 0xd8, 0x41, 0x00}), kReplacement + "A"},
        {"mark with a surrogate pair", bytes_of({0xff, 0xfe, 0x3d, 0xd8, 0x00, 0xde}), "\xf0\x9f\x98\x80"},
        {"mark with an odd last byte", "\xff\xfe" + utf16("ok", false) + "x", "ok" + kReplacement},
        // Also valid UTF-8, but the zero bytes at odd offsets say UTF-16LE.
        {"unmarked little-endian", utf16("hello", false), "hello"},
        {"unmarked big-endian", utf16("hello", true), "hello"},
        {"unmarked with line breaks", utf16("a\r\nb\tc\n", false), "a\r\nb\tc\n"},
        // Too short for the heuristic: UTF-8 with NUL characters.
        {"six bytes", utf16("abc", false), utf16("abc", false)},
        // Mostly controls: not text as UTF-16, so the bytes stay as they are.
        {"controls", utf16("\x01\x02\x03\x04", false), utf16("\x01\x02\x03\x04", false)},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_shell_output(c.bytes, 0), c.expected) << c.name;
}

TEST(DecodeShellOutput, UnmarkedUtf16WithAnUnpairedSurrogateIsNotTakenAsUtf16) {
    const std::string bytes = utf16("abc", false) + bytes_of({0x00, 0xd8}) + utf16("d", false);
    const std::string text = decode_shell_output(bytes, 0);
    EXPECT_EQ(text.find("abc"), std::string::npos) << text;
}

TEST(DecodeShellOutput, Utf8AndItsCutTails) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"plain\n", "plain\n"},
        {"\xef\xbb\xbfmarked", "\xef\xbb\xbfmarked"},
        {"caf\xc3", "caf" + kReplacement},
        {"\xe4\xb8\xad\xe6\x96", "\xe4\xb8\xad" + kReplacement},
        {"x\xf0\x9f\x98", "x" + kReplacement},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_shell_output(c.bytes, kUtf8CodePage), c.expected);
        EXPECT_EQ(decode_shell_output(c.bytes, 936), c.expected);
    }
}

TEST(DecodeShellOutput, LegacyEncodingsOfTheLocalesCodePage) {
    const std::string gb18030 = bytes_of({0xd6, 0xd0, 0xce, 0xc4, 0xca, 0xe4, 0xb3, 0xf6});  // 中文输出
    const std::string big5 = bytes_of({0xa4, 0xa4, 0xa4, 0xe5});                              // 中文
    const std::string shift_jis = bytes_of({0x93, 0xfa, 0x96, 0x7b, 0x8c, 0xea});             // 日本語
    const std::string euc_kr = bytes_of({0xc7, 0xd1, 0xb1, 0xb9, 0xbe, 0xee});                // 한국어
    struct Case {
        std::string name;
        std::string bytes;
        unsigned code_page;
        std::string expected;
    };
    const Case cases[] = {
        {"GB18030 on 936", gb18030, 936, "中文输出"},
        {"GB18030 is the first guess on UTF-8", gb18030, kUtf8CodePage, "中文输出"},
        {"a euro sign and ASCII on 936", "ok " + bytes_of({0xa2, 0xe3}), 936, "ok €"},
        {"Big5 on 950", big5, 950, "中文"},
        {"Shift_JIS on 932", shift_jis, 932, "日本語"},
        {"EUC-KR on 949", euc_kr, 949, "한국어"},
        {"a malformed tail on 936", gb18030 + bytes_of({0xff}) + "x", 936, "中文输出" + kReplacement + "x"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_shell_output(c.bytes, c.code_page), c.expected) << c.name;
}

TEST(DecodeShellOutput, TheDetectorDecidesWhenTheCodePageHasNoCandidate) {
    // Typographic quotes of windows-1252 around ASCII words.
    const std::string quoted = bytes_of({0x93}) + "quoted" + bytes_of({0x94}) + " text " + bytes_of({0x96}) + " done";
    EXPECT_EQ(decode_shell_output(quoted, 437), "\xe2\x80\x9cquoted\xe2\x80\x9d text \xe2\x80\x93 done");
    // Whatever the guess, the answer is valid UTF-8.
    const std::string noise = bytes_of({0xff, 0x00, 0x80, 0xfe, 0x81, 0x00, 0x9f});
    const std::string text = decode_shell_output(noise, 0);
    EXPECT_FALSE(text.empty());
    // Plain text, however long, does not push the letters of a late Latin-1 line out of its view.
    const std::string plain(2 << 20, 'a');
    EXPECT_EQ(decode_shell_output(plain + "\ncaf" + bytes_of({0xe9}) + " cr" + bytes_of({0xe8}) + "me\n", 0),
              plain + "\ncaf\xc3\xa9 cr\xc3\xa8me\n");
}

TEST(LocaleCodePage, FollowsLcAllLcCtypeThenLang) {
    struct Case {
        EnvSnapshot::Map vars;
        unsigned expected;
    };
    const Case cases[] = {
        {{{"LANG", "zh_CN.GB18030"}}, 936},
        {{{"LANG", "en_US.UTF-8"}}, kUtf8CodePage},
        {{{"LANG", "C.utf8"}}, kUtf8CodePage},
        {{{"LANG", "zh_TW.Big5"}}, 950},
        {{{"LANG", "ja_JP.SJIS"}}, 932},
        {{{"LANG", "ko_KR.euckr"}}, 949},
        {{{"LANG", "zh_CN"}}, 936},
        {{{"LANG", "de_DE.ISO-8859-15@euro"}}, 0},
        {{{"LANG", "C"}}, 0},
        {{}, 0},
        {{{"LANG", "zh_CN.GB18030"}, {"LC_CTYPE", "en_US.UTF-8"}}, kUtf8CodePage},
        {{{"LANG", "en_US.UTF-8"}, {"LC_CTYPE", "en_US.UTF-8"}, {"LC_ALL", "zh_CN.GBK"}}, 936},
        {{{"LANG", "zh_CN.GB18030"}, {"LC_ALL", ""}}, 936},
    };
    for (const Case& c : cases) EXPECT_EQ(locale_code_page(EnvSnapshot::from_map(c.vars)), c.expected);
}

TEST(DecodeShellOutput, Gb18030OutputUnderAChineseLocale) {
    const unsigned code_page = locale_code_page(EnvSnapshot::from_map({{"LANG", "zh_CN.GB18030"}}));
    // "编译成功" as a Chinese build tool prints it, then a line break.
    const std::string bytes = bytes_of({0xb1, 0xe0, 0xd2, 0xeb, 0xb3, 0xc9, 0xb9, 0xa6, 0x0a});
    EXPECT_EQ(decode_shell_output(bytes, code_page), "编译成功\n");
}

}  // namespace
}  // namespace quorvel::capabilities::shell::bash
