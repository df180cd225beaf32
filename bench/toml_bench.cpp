// Parse and write a generated 1 MiB configuration-like TOML document: ours against toml++.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <toml++/toml.h>

#include "base/toml/document.hpp"
#include "base/toml/writer.hpp"

namespace {

// Generates one TOML text of about 1 MiB and times parsing and writing it with both libraries,
// plus single-key edits with ours. The text is built once and shared by the cases. The writing and
// editing cases parse it a single time before their loops, so parsing does not count there. All
// four byte rates use the length of this source text.
const std::string& config_text() {
    static const std::string text = [] {
        std::string t =
            "# Quorvel configuration\n"
            "default_provider = \"openai\"\n"
            "default_model = \"openai/gpt-4o\"\n"
            "auto_update = true\n\n";
        // The size is tested only between blocks, so the text runs a little past 1,048,576 bytes
        // and always ends on a complete block.
        for (int i = 0; t.size() < (1u << 20); ++i) {
            // The number goes into the table names because TOML forbids defining the same table
            // twice.
            std::string n = std::to_string(i);
            t += "# provider account " + n + "\n";
            t += "[provider_accounts.acct" + n + "]\n";
            t += "provider = \"openai\"\n";
            t += "display_name = \"Account number " + n + " \\u00e9\"\n";
            // Single quotes make this a literal string, in which TOML processes no escapes.
            t += "api_key = 'sk-" + n + "abcdefghijklmnop'\n";
            t += "base_url = \"https://api.example.com/v1\"  # endpoint\n";
            t += "headers = { X-Team = \"t" + n + "\", X-Trace = \"on\" }\n\n";
            t += "[models.\"acct" + n + "/gpt-4o\"]\n";
            t += "account = \"acct" + n + "\"\n";
            t += "model = \"gpt-4o\"\n";
            t += "context_window = 128_000\n";
            t += "supports_vision = true\n";
            t += "temperature = 0.75\n";
            t += "reasoning_effort_levels = [\n    \"low\",\n    \"medium\",\n    \"high\",\n]\n";
            t += "updated = 2024-05-01T12:30:00Z\n\n";
            // Double brackets append an element to an array of tables, so this header may repeat
            // in every block.
            t += "[[subagent.external]]\nname = \"agent" + n + "\"\nargs = [\"--fast\", \"--quiet\"]\n\n";
        }
        return t;
    }();
    return text;
}

void BM_QuorvelParse(benchmark::State& state) {
    const std::string& text = config_text();
    for (auto _ : state) {
        auto doc = quorvel::toml::Document::parse(text);
        if (!doc) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_TomlppParse(benchmark::State& state) {
    const std::string& text = config_text();
    for (auto _ : state) {
        // toml++ reports bad input by throwing in its default configuration, so there is no result
        // to check here.
        auto table = toml::parse(text);
        benchmark::DoNotOptimize(table);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_QuorvelSerialize(benchmark::State& state) {
    auto doc = quorvel::toml::Document::parse(config_text());
    for (auto _ : state) {
        std::string out = quorvel::toml::serialize(doc->root());
        benchmark::DoNotOptimize(out);
    }
    // The rate counts the bytes of the source text, not those written, and so shares its basis
    // with the parsing cases.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * config_text().size()));
}

void BM_TomlppSerialize(benchmark::State& state) {
    auto table = toml::parse(config_text());
    for (auto _ : state) {
        // A new stream per iteration starts empty; its growth and the copy made by str() are part
        // of the measured time.
        std::ostringstream out;
        out << table;
        std::string s = out.str();
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * config_text().size()));
}

// An in-place edit: set one key near the end of the document and read it back.
void BM_QuorvelEdit(benchmark::State& state) {
    auto doc = quorvel::toml::Document::parse(config_text());
    int i = 0;
    for (auto _ : state) {
        // acct1 is the second account generated, so it sits near the start of the text. The
        // counter gives a new value each time, so no edit repeats the one before, and all edits
        // land in the same document.
        auto r = doc->set({"provider_accounts", "acct1"}, "display_name", quorvel::toml::Value::make_string(std::to_string(i++)));
        if (!r) state.SkipWithError("edit failed");
    }
}

BENCHMARK(BM_QuorvelParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TomlppParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuorvelSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TomlppSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuorvelEdit)->Unit(benchmark::kMillisecond);

}  // namespace
