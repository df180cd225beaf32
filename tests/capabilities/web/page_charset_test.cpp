// Reading page bytes as text: header charset, the page's <meta>, UTF-8, then the detector.
#include "capabilities/web/page_charset.hpp"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "capabilities/charset/encoding_labels.hpp"
#include "capabilities/text/transcode.hpp"
#include "capabilities/web/render_page.hpp"

namespace quorvel::capabilities::web {
namespace {

// A Japanese page saved in Shift_JIS (made with iconv), with no charset declaration of its own.
std::string shift_jis_page() {
    std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/tests/capabilities/web/fixtures/shift_jis.html",
                     std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr std::string_view kJapanese = "日本語のページです。";

TEST(PageCharset, DeclarationsInOrder) {
    const std::string sjis = shift_jis_page();
    ASSERT_FALSE(sjis.empty());
    ASSERT_EQ(sjis.find("日本語"), std::string::npos);
    const std::string with_meta = "<meta charset=\"shift_jis\">" + sjis;
    const std::string with_pragma = "<meta content=\"text/html; charset='Shift_JIS'\" http-equiv=\"Content-Type\">" + sjis;
    struct Case {
        const char* name;
        std::optional<std::string_view> content_type;
        std::string body;
    };
    const Case cases[] = {
        {"quoted header label", "text/html; charset=\"Shift_JIS\"", sjis},
        {"header label among parameters", "text/html;charset=sjis;q=1", sjis},
        {"bogus header label, meta charset", "text/html; charset=bogus", with_meta},
        {"meta http-equiv", "text/html", with_pragma},
        {"no declaration: the detector", "text/html", sjis},
        {"no content type: the detector", std::nullopt, sjis},
    };
    for (const Case& c : cases) {
        const std::string text = decode_page(c.content_type, c.body);
        EXPECT_NE(text.find(kJapanese), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << c.name;
    }
}

TEST(PageCharset, FallbacksNeverFail) {
    // A bogus label and no declaration: the UTF-8 bytes stand.
    EXPECT_EQ(decode_page("text/html; charset=bogus", "<p>caf\xC3\xA9</p>"), "<p>caf\xC3\xA9</p>");
    // The header wins over the page's own declaration.
    EXPECT_EQ(decode_page("text/html; charset=windows-1252", "<meta charset=utf-8>\x93q\x94"),
              "<meta charset=utf-8>\xE2\x80\x9Cq\xE2\x80\x9D");
    // A page that declares UTF-16 in ASCII bytes is not UTF-16.
    EXPECT_EQ(decode_page("text/html", "<meta charset=utf-16><p>ok</p>"), "<meta charset=utf-16><p>ok</p>");
    // A declaration past the first 4,096 bytes is not looked for.
    const std::string late = std::string(4100, ' ') + "<meta charset=koi8-r><p>\xE1</p>";
    EXPECT_FALSE(document_encoding(late));
    EXPECT_TRUE(document_encoding(late.substr(4000)));
    // A byte-order mark decides and is removed, so the page still sniffs as HTML.
    const kernel::ToolResult bom =
        web_fetch::render_page(std::nullopt, 200, "u", "\xEF\xBB\xBF<p>x</p>", false, false, std::nullopt);
    EXPECT_EQ(bom.output, "Content from u:\n\nx");
    // Bytes no guess explains still come back as text.
    const std::string odd = decode_page("text/plain", std::string_view("\xFF\x00\xC0\x80\xFE", 5));
    EXPECT_FALSE(odd.empty());
    EXPECT_TRUE(utf8::is_valid(odd));
}

TEST(PageCharset, LabelSkipsQuotesAndStopsAtSeparators) {
    EXPECT_EQ(charset_label("text/html; charset= \"'utf-8'\""), "utf-8");
    EXPECT_EQ(charset_label("text/html; charset=utf-8 ; x"), "utf-8");
    EXPECT_EQ(charset_label("text/html; charset=\"\""), std::nullopt);
    EXPECT_EQ(charset_label("text/html"), std::nullopt);
}

TEST(EncodingLabels, BrowserLabelsAndEveryConverterOpens) {
    struct Case {
        const char* label;
        std::optional<std::string_view> converter;
    };
    const Case cases[] = {
        {" Latin1 ", "windows-1252"}, {"ISO-8859-1", "windows-1252"}, {"us-ascii", "windows-1252"},
        {"SJIS", "windows-31j"},      {"gb2312", "GB18030"},          {"euc-kr", "windows-949"},
        {"big5", "Big5-HKSCS"},       {"utf8", "UTF-8"},              {"unicode", "UTF-16LE"},
        {"bogus", std::nullopt},      {"", std::nullopt},             {"utf-7", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto found = charset::encoding_for_label(c.label);
        EXPECT_EQ(found ? std::optional<std::string_view>(*found) : std::nullopt, c.converter) << c.label;
    }
    // A converter name the transcoder does not know would decode every page to nothing.
    for (const char* label :
         {"utf-8", "ibm866", "iso-8859-2", "iso-8859-3", "iso-8859-4", "iso-8859-5", "iso-8859-6", "iso-8859-7",
          "iso-8859-8", "iso-8859-10", "iso-8859-13", "iso-8859-14", "iso-8859-15", "koi8-r",
          "koi8-u", "macintosh", "windows-874", "windows-1250", "windows-1251", "windows-1252", "windows-1253",
          "windows-1254", "windows-1255", "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic", "gbk",
          "gb18030", "big5", "euc-jp", "iso-2022-jp", "shift_jis", "euc-kr", "iso-2022-kr", "hz-gb-2312",
          "iso-2022-cn", "iso-2022-cn-ext", "x-user-defined"}) {
        const auto converter = charset::encoding_for_label(label);
        ASSERT_TRUE(converter) << label;
        const text::Decoded decoded = text::decode_from("plain", *converter);
        EXPECT_EQ(decoded.text, "plain") << label << " -> " << *converter;
        EXPECT_FALSE(decoded.malformed) << label;
    }
    EXPECT_EQ(text::decode_from("a\x80\xFF", charset::kUserDefinedEncoding).text, "a\xEF\x9E\x80\xEF\x9F\xBF");
}

}  // namespace
}  // namespace quorvel::capabilities::web
