// Rendering downloaded pages: goldens as plain text and as Markdown, and the page-level answers.
#include "capabilities/web/render_page.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "capabilities/web/html_tree.hpp"
#include "capabilities/web/page_render.hpp"

namespace quorvel::capabilities::web {
namespace {

// The expected strings in the tests spell this URL out literally, so changing it here means
// changing them as well.
constexpr std::string_view kPageUrl = "https://example.test/page";

// Renders the HTML as a complete 200 text/html answer with no character cap and returns what
// follows the fixed "Content from" line. An error result, or an answer without that line, comes
// back as "<error> " plus the full output, so a comparison with a golden fails and shows what was
// really produced.
std::string rendered_body(std::string_view html, bool markdown) {
    const kernel::ToolResult result =
        web_fetch::render_page("text/html", 200, kPageUrl, html, /*body_truncated=*/false, markdown, std::nullopt);
    const std::string prefix = "Content from https://example.test/page:\n\n";
    // The prefix test has to come before the substr below: on an output shorter than the prefix,
    // substr would throw and hide the answer.
    if (result.is_error || !result.output.starts_with(prefix)) return "<error> " + result.output;
    return result.output.substr(prefix.size());
}

// One HTML input with the body expected from it in each of the two modes. The name appears in the
// failure message, which is how a failing row is found.
struct Golden {
    const char* name;
    const char* html;
    const char* text;
    const char* markdown;
};

TEST(RenderPage, GoldensAsTextAndMarkdown) {
    // The two modes treat white space differently. In "white space collapses" plain text keeps the
    // line break and the tabs and drops the indent before b, while Markdown folds each run into
    // one space. In "pre keeps layout" it is the reverse: plain text loses the indentation, and
    // the fenced block keeps it.
    const Golden goldens[] = {
        {"paragraphs", "<p>a</p><p>b</p>", "a\nb", "a\n\nb"},
        {"escaped greater-than", "<p>x &gt; y</p>", "x > y", "x > y"},
        // A reference decodes once: the text shows the escape it spelled.
        {"double escape", "<p>&amp;lt;</p>", "&lt;", "&lt;"},
        // A bare '>' in text is text, not the end of a tag.
        {"bare greater-than", "<p>a > b</p>", "a > b", "a > b"},
        {"heading and link", "<h2>Title</h2><p>Text <a href=\"/x\">link</a></p>", "Title\nText link",
         "## Title\n\nText [link](/x)"},
        {"code block", "<pre><code>fn main() {}</code></pre>", "fn main() {}", "```\nfn main() {}\n```"},
        {"hreflang first", "<p><a hreflang=\"en\" href=\"/x\">x</a></p>", "x", "[x](/x)"},
        {"href with references", "<p><a href=\"/s?a=1&amp;b=2\">q</a></p>", "q", "[q](/s?a=1&b=2)"},
        {"blank href", "<p><a href=\"  \">plain</a> text</p>", "plain text", "plain text"},
        {"unclosed script", "<p>keep</p><script>var x = 1; <p>gone</p>", "keep", "keep"},
        {"removed parts",
         "<html><head><title>T</title><style>p{}</style></head><body><nav>menu</nav><header>top</header>"
         "<p>body</p><footer>foot</footer></body></html>",
         "top\nbody", "top\n\nbody"},
        {"list", "<ul><li>one</li><li>two</li></ul>", "one\ntwo", "- one\n- two"},
        {"inline marks", "<p><b>bold</b> and <em>it</em> and <code>x</code></p>", "bold and it and x",
         "**bold** and *it* and `x`"},
        {"no-break space", "<p>a&nbsp;b&#160;c</p>", "a b c", "a b c"},
        {"blank runs", "<div>a</div>\n\n\n<div></div><div>  b  </div>", "a\n\nb", "a\n\n b"},
        {"line break", "<p>one<br>two</p>", "one\ntwo", "one\ntwo"},
        {"white space collapses", "<p>a\n   b\t\tc</p>", "a\nb\t\tc", "a b c"},
        {"pre keeps layout", "<pre>  x\n    y</pre>", "x\ny", "```\n  x\n    y\n```"},
        {"table rows", "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "ab\nc", "ab\n\nc"},
        {"comment and doctype", "<!DOCTYPE html><!-- hidden --><p>seen</p>", "seen", "seen"},
        // Broken markup: the parser's recovery, never a lost page.
        {"unclosed comment", "<p>a</p><!-- never closed <p>b</p>", "a", "a"},
        {"stray end tags", "<p>x</p></div></span></p>", "x", "x"},
        {"unclosed link", "<p><a href=\"/x\">to the end", "to the end", "[to the end](/x)"},
        {"unclosed attribute quote", "<p>before</p><a href=\"/x>after", "before", "before"},
        {"lone angle brackets", "<p>1 < 2 << 3 <> 4</p>", "1 < 2 << 3 <> 4", "1 < 2 << 3 <> 4"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and each row is
    // rendered afresh in both modes, so the order of the rows does not matter.
    for (const Golden& g : goldens) {
        EXPECT_EQ(rendered_body(g.html, /*markdown=*/false), g.text) << g.name;
        EXPECT_EQ(rendered_body(g.html, /*markdown=*/true), g.markdown) << g.name;
    }
}

TEST(RenderPage, DeepNestingDoesNotExhaustTheStack) {
    // Tables nest without the parser's per-element scope walk, so this depth is reached quickly.
    std::string html;
    // Each turn opens three elements and closes none, so the text sits at least 300,000 levels
    // deep. Code that recursed once per level, whether to render the tree or to free it, would
    // need that many stack frames.
    for (int i = 0; i < 100'000; ++i) html += "<table><tr><td>";
    html += "deep";
    EXPECT_EQ(rendered_body(html, /*markdown=*/false), "deep");
    // The Markdown of a table cell is its bare text, so both modes expect the same word.
    EXPECT_EQ(rendered_body(html, /*markdown=*/true), "deep");
}

TEST(HtmlTree, AbandonsAParseThatRunsPastItsBudget) {
    // Unclosed elements cost the parser time in proportion to their depth each.
    std::string html;
    // The spans stay open, so the n-th one is added at depth n and the total work grows with the
    // square of the count. That is far more than fits into the 50 ms given below.
    for (int i = 0; i < 200'000; ++i) html += "<span>";
    const auto start = std::chrono::steady_clock::now();
    const HtmlTree slow(html, std::chrono::milliseconds(50));
    // A null document() is how an abandoned parse shows itself, so code that uses the tree has to
    // check for it.
    EXPECT_EQ(slow.document(), nullptr);
    // The bound is far above the 50 ms budget on purpose: it tells a stopped parse from one that
    // runs to its end, without failing on a slow or busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The counter-check: under the same budget a small page does get a document, so the null above
    // comes from the size of the input and not from the budget itself.
    const HtmlTree quick("<p>fine</p>", std::chrono::milliseconds(50));
    EXPECT_NE(quick.document(), nullptr);
}

TEST(RenderPage, NulBytesInMarkupAreNoEndOfText) {
    // The length must be given, because a std::string built from the bare literal would end at the
    // NUL, after "<p>a". It counts 10 bytes for the first paragraph, NUL included, and 12 for the
    // second. Changing the markup means changing the 22.
    const std::string html("<p>a\0b</p><p>after</p>", 22);
    // The NUL vanishes and its neighbours join to "ab"; the second paragraph shows that parsing
    // went on past it.
    EXPECT_EQ(rendered_body(html, /*markdown=*/false), "ab\nafter");
}

// One call of render_page in plain-text mode: the fields from content_type to cap are its varying
// arguments, and the last two are the result expected from it.
struct PageCase {
    const char* name;
    // An empty optional stands for an answer without a content type. The body then decides: "
    // <!DOCTYPE html>" is rendered as HTML despite the leading spaces, while "plain <b>" passes
    // through unchanged.
    std::optional<std::string_view> content_type;
    std::uint16_t status;
    std::string body;
    bool truncated;
    // The largest number of characters to keep; an empty optional sets no limit.
    std::optional<std::size_t> cap;
    std::string output;
    bool is_error;
};

TEST(RenderPage, PageLevelAnswers) {
    // Shared by two rows: a page whose text is all script and style, and a plain-text body of
    // white space. Both are errors although the status is 200.
    const std::string no_text =
        "web_fetch: page fetched but no readable text at https://example.test/page.\n\nHint: If this page belongs "
        "to a specific platform (e.g. Daskel/GitHub issues, documentation databases, API specs), check if there is "
        "a dedicated skill listed under AVAILABLE SKILLS in the system prompt that can fetch it via API.";
    // In "cap counts characters" the body has 2 CJK characters and 23 letters, 25 characters in 29
    // bytes. A cap of 10 keeps both CJK characters and a to h, and the note gives the total as 25.
    // In "cap not reached" the text is exactly as long as the cap, 5, and gets no note.
    const PageCase cases[] = {
        {"not found", "text/html", 404, "<p>x</p>", false, std::nullopt,
         "web_fetch: HTTP 404 from https://example.test/page", true},
        {"redirect status", "text/html", 301, "<p>x</p>", false, std::nullopt,
         "web_fetch: HTTP 301 from https://example.test/page", true},
        {"empty body", "text/html", 200, "", false, std::nullopt,
         "web_fetch: empty response from https://example.test/page", true},
        {"json unchanged", "application/json", 200, "{\"a\": \"<b>&amp;\"}", false, std::nullopt,
         "Content from https://example.test/page:\n\n{\"a\": \"<b>&amp;\"}", false},
        {"sniffed html", std::nullopt, 200, "  <!DOCTYPE html><p>x</p>", false, std::nullopt,
         "Content from https://example.test/page:\n\nx", false},
        {"unlabelled text", std::nullopt, 200, "plain <b>", false, std::nullopt,
         "Content from https://example.test/page:\n\nplain <b>", false},
        {"xhtml", "Application/XHTML+xml", 200, "<p>x</p>", false, std::nullopt,
         "Content from https://example.test/page:\n\nx", false},
        {"cap counts characters", "text/plain", 200, "文字abcdefghijklmnopqrstuvw", false, 10,
         "Content from https://example.test/page:\n\n文字abcdefgh\n\n[Truncated at 10 chars, 25 total]", false},
        {"cap not reached", "text/plain", 200, "short", false, 5, "Content from https://example.test/page:\n\nshort",
         false},
        {"scripts only", "text/html", 200, "<script>a()</script><style>p{}</style>", false, std::nullopt, no_text,
         true},
        {"blank text", "text/plain", 200, " \n\t ", false, std::nullopt, no_text, true},
        {"truncated body", "text/plain", 200, "cut", true, std::nullopt,
         "Content from https://example.test/page:\n\ncut\n\n[Response exceeded 2097152 bytes — truncated before "
         "text extraction]",
         false},
    };
    for (const PageCase& c : cases) {
        const kernel::ToolResult result =
            web_fetch::render_page(c.content_type, c.status, kPageUrl, c.body, c.truncated, /*markdown=*/false, c.cap);
        EXPECT_EQ(result.output, c.output) << c.name;
        EXPECT_EQ(result.is_error, c.is_error) << c.name;
    }
}

// Each line ends in a newline, the last one too, so the closing fence that follows it starts a
// line of its own.
std::string listing(int lines) {
    std::string out;
    for (int i = 0; i < lines; ++i) out += "let value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
    return out;
}

TEST(RenderPage, MarkdownFocusesOnAListingThatIsMostOfThePage) {
    // The 40 lines come to 1,100 characters against a few words of prose, so the rendered page is
    // cut down to the fenced listing: heading, note and footnote all go.
    const std::string page = "<h1>Source</h1><p>A short note.</p><pre>" + listing(40) + "</pre><p>Footnote.</p>";
    const std::string body = rendered_body(page, /*markdown=*/true);
    EXPECT_TRUE(body.starts_with("```\nlet value_0 = compute(0);\n")) << body;
    EXPECT_TRUE(body.ends_with("let value_39 = compute(39);\n```")) << body;
    EXPECT_EQ(body.find("Source"), std::string::npos);

    // Twelve code lines and two fences make 14 lines, one short of the 15 from which a block can
    // be focused. The heading therefore stays, although the listing is again most of the page.
    const std::string small = "<h1>Source</h1><pre>" + listing(12) + "</pre>";
    EXPECT_TRUE(rendered_body(small, /*markdown=*/true).starts_with("# Source\n\n```\n"));
}

TEST(FocusCodeBlock, LineAndShareThresholds) {
    // Builds a fenced block of inner + 2 lines without a final newline, so a test can append its
    // own text straight after the closing fence.
    auto block = [](int inner) {
        std::string out = "```\n";
        for (int i = 0; i < inner; ++i) out += "code line " + std::to_string(i) + "\n";
        return out + "```";
    };
    struct Case {
        const char* name;
        std::string text;
        bool focused;
    };
    const std::string fifteen = block(13);  // fences included: lines 0..14
    // Length alone is not enough. The fifteen-line block has 166 characters: next to 700 of prose
    // it is about a fifth of the text and nothing is cut, but beside "intro" and a blank line it
    // is nearly all of it and is focused. A fence that is never closed counts as a block up to the
    // end of the text.
    const Case cases[] = {
        {"fourteen lines", block(12), false},
        {"fifteen lines", fifteen, true},
        {"fifteen lines among more prose", fifteen + "\n" + std::string(700, 'p'), false},
        {"fifteen lines beside a little prose", "intro\n\n" + fifteen, true},
        {"unclosed fence runs to the end", "intro\n```\n" + listing(20), true},
        {"no fence", "just\ntext", false},
    };
    for (const Case& c : cases) {
        const std::string out = focus_code_block(c.text);
        // Two of the focused rows begin with "intro", so an output that begins with a fence shows
        // that the prose before it was dropped. The unfocused rows must come back unchanged.
        if (c.focused) {
            EXPECT_TRUE(out.starts_with("```")) << c.name << ": " << out;
        } else {
            EXPECT_EQ(out, c.text) << c.name;
        }
    }
}

TEST(FocusCodeBlock, KeepsTheLargestBlock) {
    std::string big = "```\n";
    for (int i = 0; i < 20; ++i) big += "big " + std::to_string(i) + "\n";
    big += "```";
    // The larger block wins although it comes second, and the result is that block alone, without
    // the newline that stood before it.
    EXPECT_EQ(focus_code_block("```\nsmall\n```\n" + big), big);
}

TEST(TidyMarkdown, TrailingSpaceAndEmptyRuns) {
    // Blank lines at both ends go, as do the indent before a, the spaces after it and the tab
    // after b; the run of blank lines in the middle shrinks to one.
    EXPECT_EQ(tidy_markdown("\n\n  a  \n\n\n\nb\t\n\n"), "a\n\nb");
    EXPECT_EQ(tidy_markdown("   "), "");
}

}  // namespace
}  // namespace quorvel::capabilities::web
