// History compaction over a 100,000-event session: the model-free fast fallback, the automatic
// trigger's decision, the log previewed with a compaction and reassembled, the size estimate,
// and `jq -c .` over the same session file as the reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capabilities/compaction/compaction_settings.hpp"
#include "capabilities/compaction/history_ranges.hpp"
#include "harness/plugins/compaction_preview.hpp"
#include "kernel/message_assembly.hpp"
#include "kernel/session/header.hpp"

namespace {

using namespace quorvel;
namespace ev = kernel::session::ev;
using harness::LogRecord;

// Builds one synthetic session log in memory and runs the stages of compaction over it: assembling
// messages, the fallback, the trigger check, and a preview followed by a size estimate. The
// benchmarks read the same log through shared_log(), which builds it on first use and hands it out
// as const. Those that need a compaction request assemble it before their loop, so just the
// decision or the fallback is timed. The last one writes the log to a file and times an external
// tool on it.
constexpr std::uint64_t kEvents = 100'000;

// Turns of five records: the turn start, the question, a tool call, its output (1.5 KB), the answer.
std::vector<LogRecord> session_log() {
    std::vector<LogRecord> log;
    log.reserve(kEvents);
    const std::string output(1500, 'o');
    // Each pass adds one record, so seq runs from 1 to 100,000. The log therefore opens with the
    // question of turn 1, without a turn start, and closes with a lone TurnStart, since 100,000 %
    // 5 is 0. Turn 2 covers seq 5 to 9: 5 / 5 + 1 and 9 / 5 + 1 both give 2.
    for (std::uint64_t seq = 1; log.size() < kEvents; ++seq) {
        const std::uint64_t turn = seq / 5 + 1;
        // The call and its output fall in the same turn and so share this id, which pairs them.
        const std::string id = "call-" + std::to_string(turn);
        switch (seq % 5) {
            case 0: log.push_back({ev::TurnStart{turn}, seq, seq}); break;
            case 1: log.push_back({ev::UserMessage{turn, "please fix the failing test in src/main.cpp", {}}, seq, seq}); break;
            case 2: {
                ev::AssistantMessage call{turn, 1, "", "", {kernel::ToolCall{id, "bash", R"({"command":"make test"})"}}, {}, {}};
                log.push_back({std::move(call), seq, seq});
                break;
            }
            case 3: log.push_back({ev::ToolResultLogged{turn, 1, id, output, false, {}}, seq, seq}); break;
            default: log.push_back({ev::AssistantMessage{turn, 2, "The test passes now.", "", {}, {}, {}}, seq, seq});
        }
    }
    return log;
}

const std::vector<LogRecord>& shared_log() {
    static const std::vector<LogRecord> log = session_log();
    return log;
}

// Claims a completely full window whatever the messages really hold: used tokens equal the window,
// which matches a utilization of 1.0.
kernel::CompactionRequest request_over(std::vector<kernel::Message> messages, std::uint32_t window) {
    kernel::CompactionRequest request;
    request.messages = std::move(messages);
    request.context_window = window;
    request.used_tokens = window;
    request.utilization = 1.0f;
    return request;
}

void BM_AssembleFromLog(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(kernel::message::assemble_from_log(shared_log()));
}
BENCHMARK(BM_AssembleFromLog)->Unit(benchmark::kMillisecond);

void BM_FastFallback(benchmark::State& state) {
    capabilities::compaction::CompactionSettings settings;
    settings.protect_read_file = true;
    const auto request = request_over(kernel::message::assemble_from_log(shared_log()), 128000);
    for (auto _ : state) benchmark::DoNotOptimize(capabilities::compaction::fast_fallback(settings, request));
}
BENCHMARK(BM_FastFallback)->Unit(benchmark::kMillisecond);

void BM_AutomaticTrigger(benchmark::State& state) {
    capabilities::compaction::CompactionSettings settings;
    const auto request = request_over(kernel::message::assemble_from_log(shared_log()), 128000);
    for (auto _ : state) benchmark::DoNotOptimize(settings.automatic_trigger_met(request));
}
BENCHMARK(BM_AutomaticTrigger)->Unit(benchmark::kMillisecond);

void BM_LogWithCompactionAndEstimate(benchmark::State& state) {
    harness::CompactionFacts facts;
    facts.summary = "<!-- quorvel:anchor v1 -->\nthe summary";
    // Seq 99,500 is divisible by 5, so the boundary falls on a TurnStart and does not split a tool
    // call from its output.
    facts.through = kEvents - 500;
    // Seq 99,998 leaves remainder 3, so this names a tool output, and one that lies after the
    // boundary above.
    facts.rewrites = {kernel::session::RewrittenText{kEvents - 2, "[bash ok: 1 lines, first: ooo]"}};
    for (auto _ : state) {
        const auto previewed = harness::log_with_compaction(shared_log(), facts);
        benchmark::DoNotOptimize(harness::estimate_message_bytes(kernel::message::assemble_from_log(previewed)));
    }
}
BENCHMARK(BM_LogWithCompactionAndEstimate)->Unit(benchmark::kMillisecond);

// The reference: the same session written as JSON lines, reformatted by jq.
void BM_JqReference(benchmark::State& state) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "quorvel-compaction-bench.events";
    {
        // The inner block closes the stream, which flushes the file before jq reads it.
        std::ofstream out(file);
        for (const LogRecord& record : shared_log()) out << kernel::session::format_event_line(record) << '\n';
    }
    if (std::system("command -v jq >/dev/null 2>&1") != 0) {
        state.SkipWithError("jq is not installed");
        return;
    }
    const std::string command = "jq -c . '" + file.string() + "' > /dev/null";
    // Each run includes starting a shell and jq, not just the reformatting.
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
    std::filesystem::remove(file);
}
BENCHMARK(BM_JqReference)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
