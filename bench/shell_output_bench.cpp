// Cleaning 100 MB of terminal output (colours, progress redraws, window titles, CJK text) into
// plain text, against GNU sed stripping colour sequences from the same bytes, in the same run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "capabilities/shell/output_decoding.hpp"
#include "capabilities/shell/output_sanitizer.hpp"

namespace {

using namespace quorvel::capabilities::shell;

constexpr std::size_t kOutputBytes = 100u << 20;

const std::string& terminal_output() {
    static const std::string text = [] {
        const std::string pieces[] = {
            "\x1b[1m\x1b[32msrc/capabilities/world/walker.cpp:120:17:\x1b[0m \x1b[35mwarning:\x1b[0m unused variable "
            "\xe2\x80\x98" "depth\xe2\x80\x99 [\x1b[35m-Wunused-variable\x1b[0m]\n",
            "Downloading crates ... 10%\rDownloading crates ... 55%\rDownloading crates ... 100%\r\n",
            "\x1b]0;build: quorvel\x07[ 42%] Building CXX object src/CMakeFiles/quorvel_base.dir/env.cpp.o\n",
            "test result: ok. 128 passed; 0 failed; 编译成功 \xe2\x9c\x94\n",
            "\x1b[?25l\x1b[2K\x1b[1G\x1b[36m\xe2\xa0\x8b\x1b[39m resolving dependencies\x1b[?25h\n",
            "plain log line with nothing to clean in it at all, only text\n",
        };
        std::string out;
        out.reserve(kOutputBytes + 256);
        for (std::size_t i = 0; out.size() < kOutputBytes; ++i) out += pieces[i % std::size(pieces)];
        return out;
    }();
    return text;
}

const std::filesystem::path& output_file() {
    static const std::filesystem::path path = [] {
        std::filesystem::path p = std::filesystem::temp_directory_path() / ("quorvel-shell-output-" + std::to_string(::getpid()));
        std::ofstream(p, std::ios::binary) << terminal_output();
        std::atexit([] { std::filesystem::remove(output_file()); });
        return p;
    }();
    return path;
}

void BM_SanitizeOutput(benchmark::State& state) {
    const std::string& text = terminal_output();
    std::size_t kept = 0;
    for (auto _ : state) {
        std::string clean = background::sanitize_output(text);
        kept = clean.size();
        benchmark::DoNotOptimize(clean.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["kept_MB"] = static_cast<double>(kept) / (1 << 20);
}
BENCHMARK(BM_SanitizeOutput)->Unit(benchmark::kMillisecond);

// The decoder's common case: valid UTF-8 checked once and copied.
void BM_DecodeUtf8Output(benchmark::State& state) {
    const std::string& text = terminal_output();
    for (auto _ : state) {
        std::string decoded = bash::decode_shell_output(text, bash::kUtf8CodePage);
        benchmark::DoNotOptimize(decoded.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeUtf8Output)->Unit(benchmark::kMillisecond);

// The decoder's slowest path: a full stream (8 MiB) of binary bytes in a locale without a code-page
// candidate, which only the encoding detector can settle.
void BM_DecodeBinaryOutput(benchmark::State& state) {
    static const std::string bytes = [] {
        std::string out(std::size_t{8} << 20, '\0');
        unsigned seed = 1;
        for (char& c : out) {
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>(seed >> 16);
        }
        return out;
    }();
    for (auto _ : state) {
        std::string decoded = bash::decode_shell_output(bytes, 0);
        benchmark::DoNotOptimize(decoded.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeBinaryOutput)->Unit(benchmark::kMillisecond);

// What a user would otherwise run: sed removing CSI sequences only (no titles, no redraws).
void BM_SedStripColours(benchmark::State& state) {
    const std::string command = "LC_ALL=C sed -E 's/\\x1b\\[[0-?]*[ -\\/]*[@-~]//g' '" + output_file().string() +
                                "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("sed failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * terminal_output().size()));
}
BENCHMARK(BM_SedStripColours)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
