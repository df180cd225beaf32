// Web page rendering over 2 MiB pages, as text and as Markdown, beside `w3m -dump` on the same
// files when w3m is installed (`scripts/bootstrap bench`).
//
// The skill benchmarks of this area (auto-load on a 32 KiB prompt, list_skills over 1,000
// skills) belong beside these, under their own names.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "capabilities/web/render_page.hpp"

namespace {

// Times how quickly HTML pages of about 2 MiB are turned into text or Markdown, with w3m as an
// outside yardstick. Two synthetic pages are built on first use and kept for the whole process, so
// both benchmarks read the same bytes. The first benchmark argument picks the page through
// page_for and page_name, which must agree on what each number means. Throughput is counted in
// input bytes, while the size of the rendered output is reported as a separate counter.
constexpr std::size_t kPageBytes = 2 * 1024 * 1024;

// An article page: navigation, scripts, headings, paragraphs with links and emphasis, lists,
// short code samples and a footer, repeated to 2 MiB.
const std::string& article_page() {
    static const std::string page = [] {
        std::string html = "<!DOCTYPE html><html><head><title>Article</title><style>p{margin:0}</style></head><body>"
                           "<nav><a href=\"/\">Home</a> <a href=\"/docs\">Docs</a></nav>";
        // Stops 4096 bytes early: a section is only a few hundred bytes, so the last one and the
        // footer still fit under 2 MiB.
        for (int section = 0; html.size() < kPageBytes - 4096; ++section) {
            const std::string n = std::to_string(section);
            html += "<section><h2>Section " + n + "</h2><p>This paragraph explains <a href=\"/ref/" + n +
                    "\">reference " + n + "</a> with <em>emphasis</em>, <strong>strong words</strong> &amp; an "
                    "entity or two &lt;like this&gt;.</p><ul><li>first point</li><li>second point with "
                    "<code>inline_code()</code></li></ul><pre><code>fn section_" + n +
                    "() {\n    println!(\"hello\");\n}</code></pre><script>track(" + n + ");</script></section>";
        }
        return html + "<footer>Footer text</footer></body></html>";
    }();
    return page;
}

// One long listing, as a source file served as HTML.
const std::string& listing_page() {
    static const std::string page = [] {
        std::string html = "<html><body><pre>";
        // The margin is only 64 bytes because lines are short: with a five-digit number a line
        // takes 46 bytes, and the closing tags add 20.
        for (int line = 0; html.size() < kPageBytes - 64; ++line)
            html += "let value_" + std::to_string(line) + " = compute(&amp;input[" + std::to_string(line) + "]);\n";
        return html + "</pre></body></html>";
    }();
    return page;
}

const std::string& page_for(int which) { return which == 0 ? article_page() : listing_page(); }
const char* page_name(int which) { return which == 0 ? "article" : "pre"; }

void BM_RenderPage(benchmark::State& state) {
    // Fetching the page here keeps its one-time construction out of the timed loop.
    const std::string& page = page_for(static_cast<int>(state.range(0)));
    const bool markdown = state.range(1) != 0;
    std::size_t out = 0;
    for (auto _ : state) {
        auto result = quorvel::capabilities::web::web_fetch::render_page(
            "text/html; charset=utf-8", 200, "https://bench.example/", page, /*body_truncated=*/false, markdown,
            std::nullopt);
        // Overwritten on each pass, so the counter shows the last render's size, not a sum.
        out = result.output.size();
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(std::string(page_name(static_cast<int>(state.range(0)))) + (markdown ? " markdown" : " text"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
    state.counters["output_bytes"] = static_cast<double>(out);
}
// The pairs are page and format: {0, 1} is the article as Markdown, {1, 0} the listing as text.
BENCHMARK(BM_RenderPage)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);

bool have_w3m() { return std::system("command -v w3m >/dev/null 2>&1") == 0; }

void BM_W3mDump(benchmark::State& state) {
    if (!have_w3m()) {
        state.SkipWithError("w3m is not installed (scripts/bootstrap bench)");
        return;
    }
    const std::string& page = page_for(static_cast<int>(state.range(0)));
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("quorvel_web_bench_" + std::to_string(state.range(0)) + ".html");
    // The temporary stream closes at the end of this statement, so the file is flushed before w3m
    // opens it.
    std::ofstream(file, std::ios::binary) << page;
    const std::string command = "w3m -dump -T text/html -I UTF-8 -O UTF-8 '" + file.string() + "'";
    std::size_t out = 0;
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) {
            state.SkipWithError("popen failed");
            break;
        }
        char buffer[65536];
        out = 0;
        // Reads to end of file, so w3m cannot stall on a full pipe and its whole output is counted
        // before pclose waits for it.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out += n;
        ::pclose(pipe);
    }
    std::filesystem::remove(file);
    state.SetLabel(std::string("w3m -dump ") + page_name(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
    state.counters["output_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_W3mDump)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
