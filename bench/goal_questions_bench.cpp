// Rebuilding the goal questions of a 100,000-event session from its log file, beside `jq` picking
// the same events (question results, notes, replies) out of the same file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "capabilities/session/event_log.hpp"
#include "coding/runtime/goal_questions.hpp"

namespace {

using namespace quorvel;
namespace ev = kernel::session::ev;
using kernel::session::EventRecord;
using kernel::session::InjectionOrigin;

// Writes one artificial session log to a temporary folder, then times rebuilding the question
// registry from it in two ways, with the file read and decoded on each pass or with records
// decoded once beforehand, and a jq process filtering the same file. session_dir() writes the log
// on its first call and the benchmarks share it; they call it before their loops, so the writing
// is not timed. Questions are asked on every fifth turn, and every fiftieth turn carries a note
// that closes one.
constexpr std::size_t kEvents = 100000;
// Also the log's file name, and repeated as a literal in the header line of write_session, so the
// three must change together.
constexpr const char* kSessionId = "bench";

// Used for the call's arguments and again for the pending result, so that a question reads the
// same in both events.
std::string question_arguments(const std::string& call) {
    return json::dump_compact(nlohmann::ordered_json{
        {"question", "Which colour?"}, {"header", "Colour"}, {"mode", "text"}, {"question_call_id", call}});
}

// Turns of ten events: a user message, a reply with two calls (one a question every fifth turn),
// their results, a closing note now and then.
std::filesystem::path write_session() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-goal-questions-bench-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    std::ofstream out(dir / (std::string(kSessionId) + ".events"), std::ios::binary);
    out << R"({"header":{"version":15,"id":"bench","created_at":1000,"cwd":"/w","inherited":0}})" << '\n';
    std::uint64_t seq = 0;
    std::uint64_t turn = 0;
    // Values in braces are evaluated from left to right, so ++seq comes before 1000 + seq: the
    // first event has number 1 and time 1001.
    auto put = [&](kernel::session::SessionEvent event) {
        out << *capabilities::session::encode_event_line(EventRecord{std::move(event), ++seq, 1000 + seq});
    };
    // Tested between turns, so the last turn is always complete. A turn puts nine events, which
    // makes 11,112 turns and 100,008 events.
    while (seq < kEvents) {
        ++turn;
        put(ev::TurnStart{turn});
        put(ev::UserMessage{turn, "step " + std::to_string(turn) + ": " + std::string(200, 'x'), {}});
        const bool asks = turn % 5 == 0;
        const std::string call = "q" + std::to_string(turn);
        ev::AssistantMessage reply;
        reply.turn = turn;
        reply.text = std::string(300, 'y');
        // The second call has the same arguments on every turn and just its name changes, so a
        // reader must go by the name or the result to find a question.
        reply.tool_calls = {{"b" + std::to_string(turn), "bash", R"({"command":"make"})"},
                            {call, asks ? "request_user_input" : "read_file", question_arguments(call)}};
        put(std::move(reply));
        put(ev::ToolResultLogged{turn, 0, "b" + std::to_string(turn), std::string(500, 'z'), false, {}});
        // On an asking turn the result is a JSON record of the pending question with the turn as
        // its id; turn 5 gives id 5. Otherwise it is 400 characters of filler that no question
        // search should match.
        const std::string result =
            asks ? json::dump_compact(nlohmann::ordered_json{
                       {"pending", {{"pending_question", "goal-question-v1"}, {"id", turn},
                                    {"question", nlohmann::ordered_json::parse(question_arguments(call))}}}})
                 : std::string(400, 'r');
        put(ev::ToolResultLogged{turn, 0, call, result, false, {}});
        put(ev::AssistantMessage{turn, 1, std::string(200, 'w'), "", {}, {}, std::nullopt});
        // Turn 50 closes question 45, which was asked since 45 is a multiple of 5. Over the whole
        // log 2,222 questions are asked and 222 closed, so most remain open and the registry has a
        // real load to hold.
        if (turn % 50 == 0)
            put(ev::Injected{turn, R"({"goal_questions_closed":[)" + std::to_string(turn - 5) + "]}",
                             InjectionOrigin::simple(InjectionOrigin::Kind::Reminder)});
        else
            put(ev::Injected{turn, "a reminder", InjectionOrigin::simple(InjectionOrigin::Kind::Reminder)});
        put(ev::StepEnd{turn, 0, 2});
        put(ev::TurnEnd{turn, kernel::StopReason::Stopped, std::nullopt});
    }
    // The stream is closed on return, which flushes the log before any benchmark opens it.
    return dir;
}

// Written once, removed when the run ends.
struct SessionFolder {
    std::filesystem::path dir = write_session();
    ~SessionFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

const std::filesystem::path& session_dir() {
    // A local static: the log is written on the first call and its folder removed when the program
    // exits. A run that never asks for it writes nothing.
    static const SessionFolder folder;
    return folder.dir;
}

void BM_RebuildFromFile(benchmark::State& state) {
    const auto& dir = session_dir();
    for (auto _ : state) {
        // Inside the loop, so reading and decoding the file is part of the time;
        // BM_RebuildFromDecodedEvents leaves it out, and the difference is the cost of loading.
        auto log = capabilities::session::read_events_default(dir, kSessionId, false);
        // A new registry per pass, so no questions are left over from the pass before.
        coding::runtime::GoalQuestionRegistry registry;
        coding::runtime::goal_questions::rebuild_from_events(registry, log->records);
        benchmark::DoNotOptimize(registry.pending.size());
    }
}
BENCHMARK(BM_RebuildFromFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RebuildFromDecodedEvents(benchmark::State& state) {
    const auto log = capabilities::session::read_events_default(session_dir(), kSessionId, false);
    for (auto _ : state) {
        coding::runtime::GoalQuestionRegistry registry;
        coding::runtime::goal_questions::rebuild_from_events(registry, log->records);
        benchmark::DoNotOptimize(registry.pending.size());
    }
    state.counters["events"] = static_cast<double>(log->records.size());
}
BENCHMARK(BM_RebuildFromDecodedEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same events chosen by jq from the same file; skipped where jq is not installed.
void BM_JqSelectsTheSameEvents(benchmark::State& state) {
    // Checked before session_dir() is called, so the log is not written for a benchmark that can't
    // run.
    if (std::system("command -v jq > /dev/null 2>&1") != 0) {
        state.SkipWithError("jq is not installed");
        return;
    }
    const std::string file = (session_dir() / (std::string(kSessionId) + ".events")).string();
    // The first test drops the header line, which has no event. The escaped quotes make jq look
    // for the word pending with its quotes, as a JSON key has them. Single quotes keep the shell
    // from touching the filter, and output is discarded so that printing isn't timed.
    const std::string command =
        "jq -c 'select(.event != null) | .event | select((.kind == \"tool_result_logged\" and "
        "(.content | contains(\"\\\"pending\\\"\"))) or (.kind == \"injected\" and (.text | "
        "contains(\"goal_question\"))) or (.kind == \"user_message\" and (.text | "
        "contains(\"goal_question_reply\"))) or (.kind == \"assistant_message\" and (.tool_calls | length > 0)))' '" +
        file + "' > /dev/null";
    for (auto _ : state) {
        // The status covers jq itself, so a filter error ends the run instead of being timed as a
        // fast pass.
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("jq failed");
            return;
        }
    }
}
// jq works in a child process, whose CPU time is not charged to this one, so wall time is the fair
// measure; the two rebuild benchmarks use it as well.
BENCHMARK(BM_JqSelectsTheSameEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
