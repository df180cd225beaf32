// A 100,000-event session: the summary plan and the model-free summary, the context-maintenance
// work of one request (plan over the request, assemble the whole log, plan again), and recording a
// compaction plan against the log; `jq -c .` over the same events as a session file is the reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "coding/compaction/coding_compactor.hpp"
#include "coding/context_maintenance/maintenance_plan.hpp"
#include "harness/plugins/compaction_plan.hpp"
#include "harness/session.hpp"
#include "kernel/message_assembly.hpp"

namespace {

namespace bev = quorvel::kernel::session::ev;
using quorvel::harness::LogRecord;

// Turns of a person's ask, a read, an edit and an answer: 7 events each, until `events`.
const std::vector<LogRecord>& session_log() {
    static const std::vector<LogRecord> log = [] {
        std::vector<LogRecord> out;
        constexpr std::size_t kEvents = 100'000;
        out.reserve(kEvents);
        auto add = [&](quorvel::harness::SessionEvent e) { out.push_back(LogRecord{std::move(e), out.size() + 1, 0}); };
        std::string whole;
        for (int i = 1; i <= 40; ++i) whole += std::to_string(i) + "\tline of source text number " + std::to_string(i) + "\n";
        for (std::uint64_t turn = 1; out.size() + 7 <= kEvents; ++turn) {
            const std::string id = std::to_string(turn);
            add(bev::TurnStart{turn});
            add(bev::UserMessage{turn, "please look at file " + id + " and fix what is wrong with it", {}});
            bev::AssistantMessage calls;
            calls.turn = turn;
            calls.tool_calls = {{"r" + id, "read_file", R"({"file_path":"src/f.rs"})"}, {"e" + id, "edit_file", "{}"}};
            add(calls);
            bev::ToolResultLogged read;
            read.turn = turn;
            read.call_id = "r" + id;
            read.content = whole;
            add(read);
            bev::ToolResultLogged edit = read;
            edit.call_id = "e" + id;
            edit.content = "Edited src/f.rs (1 replacement)\n@@ -1 +1 @@\n-a\n+b\n";
            add(edit);
            bev::AssistantMessage reply;
            reply.turn = turn;
            reply.text = "fixed file " + id;
            add(reply);
            add(bev::TurnEnd{turn, quorvel::kernel::StopReason::Stopped, std::nullopt});
        }
        return out;
    }();
    return log;
}

void BM_SummaryPlanAndModelFreeSummary(benchmark::State& state) {
    const auto& log = session_log();
    const std::uint64_t turn = quorvel::kernel::session::event_turn(log.back().event);
    for (auto _ : state) {
        auto plan = quorvel::harness::compaction::plan_summary(log, turn, 2);
        std::string summary = quorvel::harness::compaction::model_free_summary(*plan);
        benchmark::DoNotOptimize(summary);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_SummaryPlanAndModelFreeSummary)->Unit(benchmark::kMillisecond);

// What the handler does per request: plan over the request, plan over the session's kept
// conversation, and look the planned results' records up in the log.
void BM_ContextMaintenancePerRequest(benchmark::State& state) {
    const auto& log = session_log();
    quorvel::harness::Session session({"bench", 0, 0, nullptr, std::nullopt}, quorvel::harness::system_session_clock());
    quorvel::harness::session::restore(session, log);
    const auto request = quorvel::kernel::message::assemble_from_log(log);
    benchmark::DoNotOptimize(quorvel::harness::session::conversation(session));  // kept from the first request on
    for (auto _ : state) {
        auto wanted = quorvel::coding::context_maintenance::plan_rewrites(request);
        auto logged = quorvel::harness::session::conversation(session);
        auto planned = quorvel::coding::context_maintenance::plan_rewrites(*logged);
        std::size_t results = 0;
        quorvel::harness::session::for_each_event(session, [&](const LogRecord& r) {
            results += std::holds_alternative<bev::ToolResultLogged>(r.event);
        });
        benchmark::DoNotOptimize(wanted);
        benchmark::DoNotOptimize(planned);
        benchmark::DoNotOptimize(results);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_ContextMaintenancePerRequest)->Unit(benchmark::kMillisecond);

void BM_CompactionPlanRecordedAgainstTheLog(benchmark::State& state) {
    const auto& log = session_log();
    for (auto _ : state) {
        auto input = quorvel::kernel::message::assemble_with_sources(log);
        quorvel::kernel::message::CompactionPlan plan;
        plan.summary = "summary";
        plan.remove_until = input.messages.size() - 8;
        plan.replacements = {{3, "digest"}};
        auto facts = quorvel::coding::compaction::facts_from_plan(log, input, plan);
        benchmark::DoNotOptimize(facts);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_CompactionPlanRecordedAgainstTheLog)->Unit(benchmark::kMillisecond);

// The reference: the session's events as JSON lines, read and rewritten by `jq -c .`.
void BM_JqOverTheSessionFile(benchmark::State& state) {
    if (std::system("command -v jq >/dev/null 2>&1") != 0) {
        state.SkipWithError("jq is not installed");
        return;
    }
    const auto path = std::filesystem::temp_directory_path() / "quorvel_compaction_bench.events";
    {
        std::ofstream out(path);
        for (const auto& r : session_log()) out << quorvel::kernel::session::session_event_serialize(r.event).dump() << "\n";
    }
    const std::string command = "jq -c . " + path.string() + " >/dev/null";
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
    std::filesystem::remove(path);
}
BENCHMARK(BM_JqOverTheSessionFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
