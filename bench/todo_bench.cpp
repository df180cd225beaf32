// The todo replays over a 100,000-event session holding 5,000 todo calls, beside jq selecting the
// same calls from the session's JSON Lines (the floor), and the todo hook's per-request work.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "capabilities/tools/todo_replay.hpp"
#include "capabilities/tools/todo_sources_tool.hpp"
#include "capabilities/tools/todo_tool.hpp"
#include "coding/todo/todo_hooks.hpp"
#include "kernel/message_assembly.hpp"

namespace {

namespace todo = quorvel::capabilities::tools::todo;
namespace tools = quorvel::capabilities::tools;
namespace ev = quorvel::kernel::session::ev;
using quorvel::kernel::session::EventRecord;

constexpr std::size_t kTodoCalls = 5000;
// A call adds 6 events of its own, or 8 when it opens a turn, and padding fills the rest. This
// number must not drop below 8, or the session would outgrow the reserved size of 100,000.
constexpr std::size_t kEventsPerCall = 20;

std::vector<EventRecord> make_session() {
    std::vector<EventRecord> records;
    records.reserve(kTodoCalls * kEventsPerCall);
    auto add = [&](quorvel::kernel::session::SessionEvent e) {
        // The record is built before it is appended, so size() is still the old count: the first
        // event gets seq 1, and both seq and the timestamp rise by one per event.
        records.push_back({std::move(e), records.size() + 1, 1700000000000 + records.size()});
    };
    for (std::size_t i = 0; i < kTodoCalls; ++i) {
        // Ten calls share a turn, each in its own round. For i = 23 this gives turn 3 and round 4;
        // 5,000 calls make 500 turns.
        const std::uint64_t turn = i / 10 + 1;
        const auto round = static_cast<std::uint32_t>(i % 10 + 1);
        if (i % 10 == 0) {
            add(ev::TurnStart{turn});
            add(ev::UserMessage{turn, "please work on part " + std::to_string(i), {}});
        }
        add(ev::StepStart{turn, round});
        add(ev::RequestHeader{turn, round, "m", quorvel::kernel::session::RequestReason::Append});
        ev::AssistantMessage a;
        a.turn = turn;
        a.round = round;
        a.text = "working";
        // The "c" and "r" prefixes keep the ids of the two calls in one message apart, and each
        // result logged below repeats the id it answers.
        const std::string id = "c" + std::to_string(i);
        a.tool_calls.push_back({"r" + std::to_string(i), "read_file", R"({"file_path":"src/main.cpp"})"});
        // Every fiftieth call, starting with the first, writes a full list of three tasks; the
        // others update task 2, which that list has already created. That makes 100 full lists and
        // 4,900 updates.
        a.tool_calls.push_back(
            {id, "todowrite",
             i % 50 == 0 ? R"({"todos":[{"content":"investigate the parser","status":"completed"},{"content":"fix the tokenizer","status":"in_progress"},{"content":"add a regression test","status":"pending"}]})"
                         : R"({"action":"update","id":2,"status":"in_progress"})"});
        add(std::move(a));
        add(ev::ToolResultLogged{turn, round, "r" + std::to_string(i), std::string(200, 'x'), false, {}});
        add(ev::ToolResultLogged{turn, round, id, "#2 → in_progress", false, {}});
        add(ev::StepEnd{turn, round, 2});
        // Padding with usage events brings the total to an exact multiple of 20 after each call,
        // so call i starts at record index 20 * i.
        while (records.size() < (i + 1) * kEventsPerCall)
            add(ev::Usage{turn, round, quorvel::kernel::TokenUsage{100, 10, 0}});
    }
    return records;
}

const std::vector<EventRecord>& session() {
    // Built by whichever caller comes first and never changed afterwards, so the returned
    // reference stays valid for the rest of the run.
    static const std::vector<EventRecord> records = make_session();
    return records;
}

// Sees the log in place, as the row's access does under the session's read lock.
class Snapshot final : public tools::TodoSourceAccess {
public:
    quorvel::Result<void> visit(const std::function<void(const tools::TodoSourceSnapshot&)>& use) const override {
        // The snapshot is a temporary that lives only for this call, so the callback must not keep
        // a reference to it.
        use(tools::TodoSourceSnapshot{id_, session()});
        return quorvel::ok();
    }

private:
    std::string id_ = "s";
};

void BM_CollectTodoSources(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(todo::collect_todo_sources(session()));
}
BENCHMARK(BM_CollectTodoSources)->Unit(benchmark::kMillisecond);

void BM_TodosFromHistory(benchmark::State& state) {
    // Assembling the messages stays outside the loop, so only the replay is timed.
    const std::vector<quorvel::kernel::Message> messages = quorvel::kernel::message::assemble_for_display(session());
    for (auto _ : state) benchmark::DoNotOptimize(todo::todos_from_history(messages));
}
BENCHMARK(BM_TodosFromHistory)->Unit(benchmark::kMillisecond);

// The whole tool call: the log seen in place, then the first page.
void BM_TodoSourcesList(benchmark::State& state) {
    const tools::TodoSourcesTool tool(std::make_shared<Snapshot>());
    for (auto _ : state) benchmark::DoNotOptimize(tool.run(R"({"action":"list"})"));
}
BENCHMARK(BM_TodoSourcesList)->Unit(benchmark::kMillisecond);

// One incremental edit, as the model sends them: the tool checks the task number against the list
// the log holds, its own reply's earlier calls included.
void BM_TodoWriteUpdate(benchmark::State& state) {
    const tools::TodoWriteTool tool(std::make_shared<Snapshot>());
    // This is "c4999", the last call in the log. The latest full list was written by call 4950, so
    // 49 updates follow it, this one included.
    const std::string last_call = "c" + std::to_string(kTodoCalls - 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(tool.run(R"({"action":"update","id":2,"status":"in_progress"})", last_call));
}
BENCHMARK(BM_TodoWriteUpdate)->Unit(benchmark::kMillisecond);

// The floor: jq selecting the todo calls from the same session written as JSON Lines.
void BM_JqSelectTodoCalls(benchmark::State& state) {
    // The process id keeps two runs at the same time from writing to one file.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("todo_bench_" + std::to_string(::getpid()) + ".jsonl");
    {
        // The stream lives in its own scope so that it is flushed and closed before jq opens the
        // file.
        std::ofstream out(file);
        for (const EventRecord& r : session()) {
            nlohmann::ordered_json line = quorvel::kernel::session::session_event_serialize(r.event);
            line["seq"] = r.seq;
            line["at"] = r.at;
            out << quorvel::json::dump_compact(line) << '\n';
        }
    }
    // The ? after tool_calls[] makes jq pass over a message without that array instead of raising
    // an error. wc reduces the output to a single line.
    const std::string command = "jq -c 'select(.kind == \"assistant_message\") | .tool_calls[]? | "
                                "select(.name == \"todowrite\" or .name == \"todo\")' '" +
                                file.string() + "' | wc -l";
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        // SkipWithError does not leave the loop by itself, hence the break after it.
        if (!pipe) {
            state.SkipWithError("jq did not start");
            break;
        }
        char buffer[64] = {};
        benchmark::DoNotOptimize(std::fgets(buffer, sizeof buffer, pipe));
        if (::pclose(pipe) != 0) {
            state.SkipWithError("jq failed (is it installed?)");
            break;
        }
    }
    std::filesystem::remove(file);
}
BENCHMARK(BM_JqSelectTodoCalls)->Unit(benchmark::kMillisecond)->Iterations(5);

// One request of a 1,000-message conversation whose list moved 100 times.
void BM_TodoHookPreRequest(benchmark::State& state) {
    // 7,000 events cover 350 calls in 35 turns: 35 user messages, 350 assistant messages and 700
    // tool results, 1,085 in all.
    std::vector<quorvel::kernel::Message> conversation =
        quorvel::kernel::message::assemble_for_display(std::vector<EventRecord>(session().begin(), session().begin() + 7000));
    // The min lets resize only shorten the list; a shorter one is not padded with empty messages.
    conversation.resize(std::min<std::size_t>(conversation.size(), 1000));
    auto sidecars = std::make_shared<quorvel::coding::todo_hooks::TodoSidecars>(std::filesystem::temp_directory_path() /
                                                                               ("todo_bench_" + std::to_string(::getpid())));
    quorvel::coding::todo_hooks::TodoHook hook(sidecars);
    quorvel::kernel::RoundContext round;
    round.session_id = "bench";
    round.turn_id = 99;
    round.round = 3;
    boost::asio::io_context io;
    for (auto _ : state) {
        // A fresh copy per iteration keeps anything the hook does to the request from building up.
        // The copying is timed too.
        std::vector<quorvel::kernel::Message> request = conversation;
        // The coroutine runs inside io.run(), so request and round must outlive that call.
        // detached discards its result.
        boost::asio::co_spawn(io, hook.pre_request(request, round), boost::asio::detached);
        io.run();
        // run() leaves the context stopped once it is out of work; without restart() the next
        // run() would return at once and the hook would not execute.
        io.restart();
        benchmark::DoNotOptimize(request.back().text.size());
    }
    state.counters["messages"] = static_cast<double>(conversation.size());
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("todo_bench_" + std::to_string(::getpid())));
}
BENCHMARK(BM_TodoHookPreRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
