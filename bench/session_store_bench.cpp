// Session records: 100,000 mixed event lines and a 4 MiB metadata record, decoded and encoded,
// beside a plain nlohmann parse of the same bytes; a 100 MB event log read and rebuilt beside
// `jq -c .` over the same file, small appends, a 50 MB snapshot encoded, and a 2,000-turn log
// reconciled with a message list.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/meta.hpp"
#include "capabilities/session/reconcile.hpp"
#include "capabilities/session/reconcile_trials.hpp"
#include "capabilities/session/snapshot.hpp"
#include "kernel/message_assembly.hpp"
#include "kernel/session/event.hpp"

namespace {

using namespace quorvel;
namespace ev = kernel::session::ev;
namespace ks = kernel::session;
namespace cs = capabilities::session;

constexpr std::size_t kLines = 100'000;

// Repeats nine sample events in a fixed order until there are kLines of them. The mix is the same
// on every call, so the decode and encode benchmarks work on equal data.
std::vector<ks::SessionEvent> mixed_events() {
    // Attached to the assistant message alone, so that one kind in nine carries a full set of
    // statistics.
    kernel::MessageMeta meta;
    meta.tokens = {1200, 300, 800};
    meta.elapsed_ms = 2100;
    meta.ctx_window = 200000;
    meta.used_tokens = 1500;
    meta.utilization = 0.0075f;
    meta.finish_reason = "tool_calls";
    // big_log indexes this cycle with a literal 9, so adding or removing a kind here means
    // changing that number as well.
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
    // The modulo walks the kinds in order; since 99,999 is a multiple of 9, the last event is a
    // TurnStart again.
    for (std::size_t i = 0; i < kLines; ++i) out.push_back(kinds[i % kinds.size()]);
    return out;
}

const std::vector<std::string>& event_lines() {
    // Encoded once and kept, so both decoding benchmarks read the very same strings and neither
    // pays for producing them.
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
            // Two stages are timed together: text to JSON value, then JSON value to typed event.
            // Both results are used unchecked, which holds because the lines come from the
            // matching serializer.
            auto value = json::parse(line);
            auto event = ks::session_event_deserialize(*value);
            benchmark::DoNotOptimize(event);
        }
    }
    // Each pass handles all lines, so items per second means lines per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_EventLinesDecode)->Unit(benchmark::kMillisecond);

// The lower bound for the decode above: the same lines parsed by nlohmann alone, with no typed
// event built.
void BM_EventLinesPlainNlohmannParse(benchmark::State& state) {
    const auto& lines = event_lines();
    for (auto _ : state) {
        for (const auto& line : lines) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(line));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_EventLinesPlainNlohmannParse)->Unit(benchmark::kMillisecond);

void BM_EventLinesEncode(benchmark::State& state) {
    // Built before the loop, so only the serializing and the dump are measured.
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
        // Size with one statistic, the fixed part of the record included. Together with the next
        // measurement it gives the cost of each further entry.
        const std::size_t one = cs::encode_meta(m, "session meta")->size();
        m.turn_stats = {stat, stat};
        // Comparing two entries with one gives the bytes added per entry, with its separator and
        // indentation.
        const std::size_t per_stat = cs::encode_meta(m, "session meta")->size() - one;
        // The division rounds down and one already includes an entry, so the result stays below
        // 4,100,000 bytes and hence below 4 MiB (4,194,304). With made-up sizes of 500 and 200
        // bytes, that is 20,497 entries and 500 + 20,496 * 200 = 4,099,700 bytes.
        m.turn_stats.assign((4'100'000 - one) / per_stat, stat);
        return *cs::encode_meta(m, "session meta");
    }();
    return text;
}

void BM_MetaDecode4MiB(benchmark::State& state) {
    const auto& text = big_meta_text();
    for (auto _ : state) benchmark::DoNotOptimize(cs::decode_meta(text));
    // Reported as throughput, which makes the figure comparable with the plain parse of the same
    // text.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MetaDecode4MiB)->Unit(benchmark::kMillisecond);

// What nlohmann alone needs for this text; the distance to BM_MetaDecode4MiB is the cost of
// checking and filling the record.
void BM_MetaPlainNlohmannParse4MiB(benchmark::State& state) {
    const auto& text = big_meta_text();
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MetaPlainNlohmannParse4MiB)->Unit(benchmark::kMillisecond);

void BM_MetaEncode4MiB(benchmark::State& state) {
    // The record is obtained by decoding the big text once, outside the loop, so the encoder
    // produces a record of the same size as the one decoded above.
    const auto meta = *cs::decode_meta(big_meta_text());
    for (auto _ : state) benchmark::DoNotOptimize(cs::encode_meta(meta, "session meta"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_meta_text().size()));
}
BENCHMARK(BM_MetaEncode4MiB)->Unit(benchmark::kMillisecond);

// The same bytes written back from an already built nlohmann tree: what encoding costs beyond
// turning the record into a tree.
void BM_MetaPlainNlohmannDump4MiB(benchmark::State& state) {
    // The tree is parsed beforehand; the loop only dumps it, with an indent of 2.
    const auto tree = nlohmann::ordered_json::parse(big_meta_text());
    for (auto _ : state) benchmark::DoNotOptimize(tree.dump(2));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_meta_text().size()));
}
BENCHMARK(BM_MetaPlainNlohmannDump4MiB)->Unit(benchmark::kMillisecond);

// A scratch sessions folder, removed at exit.
struct BenchFolder {
    std::filesystem::path path;
    BenchFolder() {
        // A writable string, since mkdtemp replaces the X characters in place.
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~BenchFolder() {
        // Collects any error so that clean-up cannot throw while the program is ending.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Function-local, so it is created by the first benchmark that needs it. Static leases obtained
// through bench_session finish construction after it and are therefore destroyed before it, which
// means they are released before the folder is removed.
BenchFolder& bench_folder() {
    static BenchFolder folder;
    return folder;
}

cs::SessionMeta bench_meta(std::string id) {
    cs::SessionMeta m;
    m.v = 1;
    m.id = std::move(id);
    m.name = "bench";
    m.owner = cs::StorageOwner::Native;
    m.working_dir = "/work/project";
    return m;
}

// Takes the lease first, because creating the session requires it, and returns it to the caller,
// who has to keep it for as long as the session is to be written.
std::shared_ptr<cs::SessionLease> bench_session(const std::string& id) {
    auto lease = cs::acquire_lease(bench_folder().path, id).value();
    ks::SessionHeader header;
    header.id = id;
    header.cwd = "/work/project";
    (void)cs::create_event_session(bench_folder().path, *lease, header, bench_meta(id));
    return lease;
}

// A native session whose log holds about 100 MB of mixed events.
const std::filesystem::path& big_log() {
    static const std::filesystem::path path = [] {
        // Static although it sits inside the lambda, so the lease outlives the setup and is held
        // until the program ends.
        static auto lease = bench_session("big");
        const std::filesystem::path file = bench_folder().path / "big.events";
        // Append mode keeps what creating the session has already written at the start of the
        // file. The stream closes when the lambda returns, so everything is flushed before a
        // benchmark reads the log.
        std::ofstream out(file, std::ios::app | std::ios::binary);
        const auto kinds = mixed_events();
        std::uint64_t seq = 0;
        // Counts the bytes of the added lines and stops after the line that reaches 100,000,000,
        // so the file ends slightly above that, never in the middle of a line.
        for (std::size_t written = 0; written < 100'000'000;) {
            // The kinds repeat every nine lines and the record numbers start at 1. No newline is
            // added here, so the encoded line has to bring its own. Writing line by line avoids
            // holding all the records in memory.
            const std::string line = *cs::encode_event_line(ks::EventRecord{kinds[seq % 9], seq + 1, 1700000000000 + seq});
            out << line;
            written += line.size();
            ++seq;
        }
        return file;
    }();
    return path;
}

void BM_EventLogReadAndRebuild100MB(benchmark::State& state) {
    // This call also creates the log on first use, which keeps writing 100 MB out of the timed
    // loop.
    const auto bytes = std::filesystem::file_size(big_log());
    for (auto _ : state) {
        auto log = cs::read_events_default(bench_folder().path, "big", /*header_only=*/false);
        // The records are used without a check, so the log must be readable as a whole; the
        // history is rebuilt from them within the same timing.
        benchmark::DoNotOptimize(cs::history_from_records(log->records));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EventLogReadAndRebuild100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EventLogReadOnly100MB(benchmark::State& state) {
    const auto bytes = std::filesystem::file_size(big_log());
    // Leaves out the history, so subtracting this figure from the one above gives the cost of the
    // rebuild.
    for (auto _ : state) benchmark::DoNotOptimize(cs::read_events_default(bench_folder().path, "big", false));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EventLogReadOnly100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// What a user would otherwise run over the same file.
void BM_EventLogJqBaseline100MB(benchmark::State& state) {
    const auto bytes = std::filesystem::file_size(big_log());
    const std::string command = "jq -c . '" + big_log().string() + "' >/dev/null";
    for (auto _ : state) {
        // jq runs in a child process, whose CPU time the library does not count for this one, so
        // the wall time is taken by hand.
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) state.SkipWithError("jq failed or is missing");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
// UseManualTime is what makes the library use the values given to SetIterationTime; without it
// they would have no effect on the reported time.
BENCHMARK(BM_EventLogJqBaseline100MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// A turn's usual batch: three small events, each append locking, checking the tail and writing.
void BM_EventLogAppendSmallBatch(benchmark::State& state) {
    // The library may call this function several times while it looks for a good iteration count;
    // being static, the session is created and leased only once.
    static auto lease = bench_session("appends");
    std::uint64_t seq = 0;
    for (auto _ : state) {
        // Braced lists are evaluated from left to right, so the three increments give consecutive
        // numbers: 1, 2, 3 in the first round and 4, 5, 6 in the second.
        const std::vector<ks::EventRecord> batch{{ev::StepStart{1, 1}, ++seq, 1}, {ev::Usage{1, 1, {10, 2, 0}}, ++seq, 2},
                                                 {ev::StepEnd{1, 1, 0}, ++seq, 3}};
        benchmark::DoNotOptimize(cs::append_events(bench_folder().path, *lease, batch));
    }
    // One item is a whole batch, not one event, so the rate is in appends per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EventLogAppendSmallBatch)->Unit(benchmark::kMicrosecond);

void BM_SnapshotEncode50MB(benchmark::State& state) {
    kernel::SessionSnapshot snapshot;
    kernel::Message user;
    user.text = "Please fix the failing parser test in src/parse.cpp and run the suite. " + std::string(400, 'u');
    kernel::Message tool;
    tool.role = kernel::Role::Tool;
    tool.tool_call_id = "call_1";
    // The newline, the quotes and the non-ASCII letter at the end make the encoder deal with
    // escaping and multi-byte text, not just a run of plain characters.
    tool.text = std::string(4000, 'x') + "\n\"quoted\" \u00e9";
    // Counts only the text of the messages. A pair has about 4.5 kB, so the loop adds roughly
    // 11,000 pairs, and the encoded snapshot comes out larger than 50 MB.
    for (std::size_t size = 0; size < 50'000'000; size += user.text.size() + tool.text.size()) {
        snapshot.messages.push_back(user);
        snapshot.messages.push_back(tool);
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto encoded = cs::encode_snapshot(snapshot, "snapshot");
        // Taken from the encoded result because the throughput should refer to the bytes written,
        // not to the text put in.
        bytes = encoded->size();
        benchmark::DoNotOptimize(encoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SnapshotEncode50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reconciling a 2,000-turn log (six events a turn, one tool call each) with a message list:
// the log minus its last turn (the last rewind trial matches), the log minus its last 1,000 turns,
// an unrelated list (no trial can give its one prompt but the first, then the replacement is
// checked) and one opening with a summary (the compaction trials too), the unrelated list against
// 16,667 turns (100,002 events) and against a log compacted every 100 turns, beside one assembly
// of the log and the unrelated list tried at every start, as the skipping reconcile does not.
// Each assembly allocates a few MiB that glibc hands back to the system and faults in again; on a
// virtual machine that can dominate: GLIBC_TUNABLES=glibc.malloc.mmap_threshold=1073741824:glibc.malloc.trim_threshold=1073741824
// shows the work itself.
std::vector<ks::EventRecord> reconcile_log_of(std::uint64_t turns, std::uint64_t compact_every = 0) {
    std::vector<ks::EventRecord> out;
    std::uint64_t seq = 0;
    for (std::uint64_t turn = 1; turn <= turns; ++turn) {
        // The call and its result carry the same id, which ties the two together, and the turn
        // number keeps ids from repeating.
        const std::string id = "call_" + std::to_string(turn);
        std::vector<ks::SessionEvent> events = {
            ev::TurnStart{turn},
            ev::UserMessage{turn, "Please fix test " + std::to_string(turn) + " in src/parse.cpp.", {}},
            ev::AssistantMessage{turn, 1, "Reading it.", "", {{id, "read_file", R"({"path":"src/parse.cpp"})"}}, {}, {}},
            ev::ToolResultLogged{turn, 1, id, std::string(400, 'x'), false, {}},
            ev::AssistantMessage{turn, 2, "Fixed test " + std::to_string(turn) + ".", "", {}, {}, {}},
            ev::TurnEnd{turn, kernel::StopReason::Stopped, std::nullopt},
        };
        // Zero means no compaction, and testing it first also prevents a modulo by zero.
        if (compact_every != 0 && turn % compact_every == 0) {
            // seq has not yet advanced for this turn, so adding its six events gives the number of
            // its TurnEnd. For turn 100 of a log compacted every 100 turns, that is 594 + 6 = 600,
            // and the Compacted event itself becomes 601.
            const std::uint64_t through = seq + events.size();  // this turn's end
            events.push_back(ev::Compacted{turn, through, "Tests up to " + std::to_string(turn) + " fixed.", 0});
        }
        // Within the braces the increment comes before the time is computed, so both use the same
        // number: event 1 gets time 1700000000001.
        for (const auto& e : events) out.push_back(ks::EventRecord{e, ++seq, 1700000000000 + seq});
    }
    return out;
}

const std::vector<ks::EventRecord>& reconcile_log() {
    static const std::vector<ks::EventRecord> log = reconcile_log_of(2000);
    return log;
}

// Gives a short list whose texts do not occur in the generated logs. With summary_first, a
// synthetic system message comes before the prompt.
std::vector<kernel::Message> unrelated_target(bool summary_first = false) {
    kernel::Message summary;
    summary.role = kernel::Role::System;
    summary.synthetic = true;
    summary.text = "Earlier: the parser tests were fixed.";
    kernel::Message ask;
    ask.text = "Something else entirely.";
    kernel::Message reply;
    reply.role = kernel::Role::Assistant;
    reply.text = "Sure.";
    // Returned by value, so each benchmark has its own list to pass.
    if (summary_first) return {summary, ask, reply};
    return {ask, reply};
}

void BM_ReconcileMinusLastTurn2000(benchmark::State& state) {
    // Derived from the log itself, so before the cut it matches message for message what the log
    // displays.
    std::vector<kernel::Message> target = kernel::message::assemble_for_display(reconcile_log());
    // Four of a turn's six events carry a message: the prompt, the assistant's call, the tool
    // result and the closing answer. Removing four entries therefore removes exactly the last
    // turn.
    target.resize(target.size() - 4);
    for (auto _ : state) benchmark::DoNotOptimize(cs::reconcile_events(reconcile_log(), target));
}
BENCHMARK(BM_ReconcileMinusLastTurn2000)->Unit(benchmark::kMillisecond);

void BM_ReconcileMinusHalf2000(benchmark::State& state) {
    std::vector<kernel::Message> target = kernel::message::assemble_for_display(reconcile_log());
    // With four messages a turn, half of the list ends on a turn boundary, after turn 1,000.
    target.resize(target.size() / 2);
    for (auto _ : state) benchmark::DoNotOptimize(cs::reconcile_events(reconcile_log(), target));
}
BENCHMARK(BM_ReconcileMinusHalf2000)->Unit(benchmark::kMillisecond);

void BM_ReconcileUnrelated2000(benchmark::State& state) {
    // Prompt and reply together are just two messages, so the time comes from searching the log
    // and not from comparing a long target.
    const std::vector<kernel::Message> target = unrelated_target();
    for (auto _ : state) benchmark::DoNotOptimize(cs::reconcile_events(reconcile_log(), target));
}
BENCHMARK(BM_ReconcileUnrelated2000)->Unit(benchmark::kMillisecond);

void BM_ReconcileUnrelatedSummary2000(benchmark::State& state) {
    // Passing true puts the summary in front; otherwise the input equals that of the benchmark
    // above, so the difference is due to the summary.
    const std::vector<kernel::Message> target = unrelated_target(true);
    for (auto _ : state) benchmark::DoNotOptimize(cs::reconcile_events(reconcile_log(), target));
}
BENCHMARK(BM_ReconcileUnrelatedSummary2000)->Unit(benchmark::kMillisecond);

void BM_ReconcileUnrelated100kEvents(benchmark::State& state) {
    // Local and not static, because no other benchmark uses this larger log; it is built before
    // the timing starts.
    const std::vector<ks::EventRecord> log = reconcile_log_of(16667);
    const std::vector<kernel::Message> target = unrelated_target();
    for (auto _ : state) benchmark::DoNotOptimize(cs::reconcile_events(log, target));
}
BENCHMARK(BM_ReconcileUnrelated100kEvents)->Unit(benchmark::kMillisecond);

void BM_ReconcileUnrelatedCompacted2000(benchmark::State& state) {
    // Compacting every 100 turns adds 20 events to the 12,000 of the plain log, so the size hardly
    // changes and the figure shows the effect of the compactions.
    const std::vector<ks::EventRecord> log = reconcile_log_of(2000, 100);
    const std::vector<kernel::Message> target = unrelated_target();
    for (auto _ : state) benchmark::DoNotOptimize(cs::reconcile_events(log, target));
}
BENCHMARK(BM_ReconcileUnrelatedCompacted2000)->Unit(benchmark::kMillisecond);

void BM_ReconcileUnrelatedEveryStart2000(benchmark::State& state) {
    const std::vector<kernel::Message> target = unrelated_target();
    // Takes the same log and target as BM_ReconcileUnrelated2000, so the ratio of the two shows
    // what skipping hopeless starts saves.
    for (auto _ : state) benchmark::DoNotOptimize(cs::reconcile_events_trying_every_start(reconcile_log(), target));
}
BENCHMARK(BM_ReconcileUnrelatedEveryStart2000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_AssembleForDisplay2000(benchmark::State& state) {
    // The unit of cost for the reconcile figures: dividing one of them by this tells roughly how
    // many full assemblies it amounts to.
    for (auto _ : state) benchmark::DoNotOptimize(kernel::message::assemble_for_display(reconcile_log()));
}
BENCHMARK(BM_AssembleForDisplay2000)->Unit(benchmark::kMillisecond);

}  // namespace
