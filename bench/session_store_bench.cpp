// Session records: 100,000 mixed event lines and a 4 MiB metadata record, decoded and encoded,
// beside a plain nlohmann parse of the same bytes.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "capabilities/session/meta.hpp"
#include "kernel/session/event.hpp"

namespace {

using namespace quorvel;
namespace ev = kernel::session::ev;
namespace ks = kernel::session;
namespace cs = capabilities::session;

constexpr std::size_t kLines = 100'000;

std::vector<ks::SessionEvent> mixed_events() {
    kernel::MessageMeta meta;
    meta.tokens = {1200, 300, 800};
    meta.elapsed_ms = 2100;
    meta.ctx_window = 200000;
    meta.used_tokens = 1500;
    meta.utilization = 0.0075f;
    meta.finish_reason = "tool_calls";
    std::vector<ks::SessionEvent> kinds = {
        ev::TurnStart{7},
        ev::UserMessage{7, "Please fix the failing parser test in src/parse.cpp and run the suite.", {}},
        ev::RequestHeader{7, 1, "gpt-large", ks::RequestReason::Append},
        ev::AssistantMessage{7, 1, "I'll look at the parser first.", "The test fails on empty input.",
                             {{"call_1", "read_file", R"({"path":"src/parse.cpp","offset":0,"limit":400})"}},
                             {},
                             meta},
        ev::ToolStarted{7, 1, {"call_1", "read_file", R"({"path":"src/parse.cpp"})"}},
        ev::ToolResultLogged{7, 1, "call_1", std::string(600, 'x'), false, {}},
        ev::Usage{7, 1, {1200, 300, 800}},
        ev::Notice{7, ks::NoticeKind::ProviderRetry, "retrying after a timeout", ks::RetryAttempt{2, 5, 4}},
        ev::TurnEnd{7, kernel::StopReason::Stopped, std::nullopt},
    };
    std::vector<ks::SessionEvent> out;
    out.reserve(kLines);
    for (std::size_t i = 0; i < kLines; ++i) out.push_back(kinds[i % kinds.size()]);
    return out;
}

const std::vector<std::string>& event_lines() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> out;
        for (const auto& e : mixed_events()) out.push_back(json::dump_compact(ks::session_event_serialize(e)));
        return out;
    }();
    return lines;
}

void BM_EventLinesDecode(benchmark::State& state) {
    const auto& lines = event_lines();
    for (auto _ : state) {
        for (const auto& line : lines) {
            auto value = json::parse(line);
            auto event = ks::session_event_deserialize(*value);
            benchmark::DoNotOptimize(event);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_EventLinesDecode)->Unit(benchmark::kMillisecond);

void BM_EventLinesPlainNlohmannParse(benchmark::State& state) {
    const auto& lines = event_lines();
    for (auto _ : state) {
        for (const auto& line : lines) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(line));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_EventLinesPlainNlohmannParse)->Unit(benchmark::kMillisecond);

void BM_EventLinesEncode(benchmark::State& state) {
    const auto events = mixed_events();
    for (auto _ : state) {
        for (const auto& e : events) benchmark::DoNotOptimize(json::dump_compact(ks::session_event_serialize(e)));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
}
BENCHMARK(BM_EventLinesEncode)->Unit(benchmark::kMillisecond);

// A record just under 4 MiB, made of turn statistics with per-model usage.
const std::string& big_meta_text() {
    static const std::string text = [] {
        cs::SessionMeta m;
        m.v = 1;
        m.id = "s1";
        m.name = "bench";
        m.owner = cs::StorageOwner::Native;
        m.working_dir = "/work/project";
        cs::TurnStat stat;
        stat.turn_id = 1;
        stat.tool_call_count = 3;
        stat.duration_ms = 12000;
        stat.total_tokens = 4000;
        stat.model_usage = {{"openai", "gpt-large", {3000, 900, 100}}};
        m.turn_stats = {stat};
        const std::size_t one = cs::encode_meta(m, "session meta")->size();
        m.turn_stats = {stat, stat};
        const std::size_t per_stat = cs::encode_meta(m, "session meta")->size() - one;
        m.turn_stats.assign((4'100'000 - one) / per_stat, stat);
        return *cs::encode_meta(m, "session meta");
    }();
    return text;
}

void BM_MetaDecode4MiB(benchmark::State& state) {
    const auto& text = big_meta_text();
    for (auto _ : state) benchmark::DoNotOptimize(cs::decode_meta(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MetaDecode4MiB)->Unit(benchmark::kMillisecond);

void BM_MetaPlainNlohmannParse4MiB(benchmark::State& state) {
    const auto& text = big_meta_text();
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MetaPlainNlohmannParse4MiB)->Unit(benchmark::kMillisecond);

void BM_MetaEncode4MiB(benchmark::State& state) {
    const auto meta = *cs::decode_meta(big_meta_text());
    for (auto _ : state) benchmark::DoNotOptimize(cs::encode_meta(meta, "session meta"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_meta_text().size()));
}
BENCHMARK(BM_MetaEncode4MiB)->Unit(benchmark::kMillisecond);

// The same bytes written back from an already built nlohmann tree: what encoding costs beyond
// turning the record into a tree.
void BM_MetaPlainNlohmannDump4MiB(benchmark::State& state) {
    const auto tree = nlohmann::ordered_json::parse(big_meta_text());
    for (auto _ : state) benchmark::DoNotOptimize(tree.dump(2));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_meta_text().size()));
}
BENCHMARK(BM_MetaPlainNlohmannDump4MiB)->Unit(benchmark::kMillisecond);

}  // namespace
