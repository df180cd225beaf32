// The goal evaluator's inputs over long histories: the assistant log, the user directions, the
// native-log evidence and the new-tool-evidence rule, at 1,000, 10,000 (5,000 tool calls) and
// 100,000 messages. The counters show each document's size, which must not grow with the history.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "coding/runtime/goal_assistant_log.hpp"
#include "coding/runtime/goal_documents.hpp"
#include "coding/runtime/goal_evidence_rule.hpp"
#include "kernel/message.hpp"

namespace {

using quorvel::kernel::Message;
using quorvel::kernel::Role;
namespace controllers = quorvel::coding::runtime::controllers;
namespace goal = quorvel::coding::runtime::goal;

// Builds artificial conversation histories and times four readers of them: the assistant log, the
// user directions, the native-log evidence and the new-tool-evidence rule. make_history derives
// everything from the call number, so a given size has the same content on every run. Two
// benchmarks then alter the history, before timing, to widen the part that has to be searched. The
// counters report the real message count, which can differ slightly from the argument, next to the
// document size or the rule's answer.
Message message_of(Role role, std::string text) {
    Message message;
    message.role = role;
    message.text = std::move(text);
    return message;
}

// Half the messages are tool results: test runs, reads, writes, greps and background polls, with a
// goal continuation every 50 calls and a real user message every 500.
std::vector<Message> make_history(std::size_t messages) {
    std::vector<Message> history;
    history.reserve(messages + messages / 50 + 2);
    history.push_back(message_of(Role::User, "Make every parser test pass and document the flags in README.md"));
    const std::string output(1500, 'o');
    // Runs while a call and its result still fit. A user message may go in first, so the end can
    // overshoot by one. For 1,000: after 494 calls there are 1 + 988 + 9 = 998 messages, one more
    // pair fits, and the history ends at exactly 1,000.
    for (std::size_t call = 0; history.size() + 2 <= messages; ++call) {
        // Tested before the 50 rule because 499 satisfies both (499 % 50 is 49); the other way
        // round, no real user message would ever follow the first. A history of 1,000 messages
        // ends at call 494 and so never gets one.
        if (call % 500 == 499) history.push_back(message_of(Role::User, "Also keep src/parser.rs tidy " + std::to_string(call)));
        else if (call % 50 == 49) {
            Message continuation = message_of(Role::User, "Goal not yet met: keep going");
            // The flag is what sets a continuation apart from a real user message, as both have
            // the User role.
            continuation.synthetic = true;
            history.push_back(std::move(continuation));
        }
        const std::string id = "call_" + std::to_string(call);
        // Six of seven assistant messages have no text, just a tool call.
        Message assistant = message_of(Role::Assistant, call % 7 == 0 ? "Progress on round " + std::to_string(call) : "");
        std::string name;
        std::string arguments;
        switch (call % 5) {
            // The number makes each test command different, while the other four kinds repeat the
            // same arguments each time. Call 5 gives {"command":"cargo test --package parser 5"}.
            case 0: name = "bash"; arguments = R"({"command":"cargo test --package parser )" + std::to_string(call) + R"("})"; break;
            case 1: name = "read_file"; arguments = R"({"file_path":"src/parser.rs"})"; break;
            case 2: name = "write_file"; arguments = R"({"file_path":"README.md","content":")" + std::string(800, 'w') + R"("})"; break;
            case 3: name = "grep"; arguments = R"({"pattern":"fn parse"})"; break;
            default: name = "bash_poll"; arguments = R"({"job_id":"bg-1"})"; break;
        }
        assistant.tool_calls.push_back({id, name, arguments});
        history.push_back(std::move(assistant));
        // Call kind 4 is the background poll, so its output starts with a status line for a
        // finished job.
        Message result = message_of(Role::Tool, call % 5 == 4 ? "status: exited (code 0)\n" + output : output);
        result.tool_call_id = id;
        // Calls 0, 11, 22 and so on fail, which mixes errors into all five kinds of tool, as 11
        // and 5 share no factor.
        result.is_error = call % 11 == 0;
        history.push_back(std::move(result));
    }
    return history;
}

void BM_AssistantLog(benchmark::State& state) {
    const auto history = make_history(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string log = controllers::build_assistant_log(history, std::string("Two tests still fail."));
        bytes = log.size();
        benchmark::DoNotOptimize(log.data());
    }
    state.counters["messages"] = static_cast<double>(history.size());
    state.counters["log_bytes"] = static_cast<double>(bytes);
}

void BM_UserDirections(benchmark::State& state) {
    const auto history = make_history(static_cast<std::size_t>(state.range(0)));
    // A long instruction text, so the document's size also shows how a large fixed input is
    // handled beside a growing history.
    const std::string instructions(20000, 'i');
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string document = controllers::user_directions_document(history, std::string_view(instructions));
        bytes = document.size();
        benchmark::DoNotOptimize(document.data());
    }
    state.counters["messages"] = static_cast<double>(history.size());
    state.counters["document_bytes"] = static_cast<double>(bytes);
}

void BM_NativeLogEvidence(benchmark::State& state) {
    // Not const, because the loop below marks the later real user messages as synthetic and leaves
    // the first as the one real message. At 1,000 messages there are none to change.
    auto history = make_history(static_cast<std::size_t>(state.range(0)));
    // The whole history is one segment: every call is a candidate.
    for (auto& message : history)
        if (message.role == Role::User && message.synthetic == false && &message != &history.front()) message.synthetic = true;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string evidence = controllers::native_log_evidence(history);
        bytes = evidence.size();
        benchmark::DoNotOptimize(evidence.data());
    }
    state.counters["messages"] = static_cast<double>(history.size());
    state.counters["evidence_bytes"] = static_cast<double>(bytes);
}

void BM_NewToolEvidenceRule(benchmark::State& state) {
    auto history = make_history(static_cast<std::size_t>(state.range(0)));
    // The last round repeats the first reads: every earlier signature is looked up.
    Message continuation = message_of(Role::User, "Goal not yet met: keep going");
    continuation.synthetic = true;
    // Opens the last round; the repeated reads appended below belong to it.
    history.push_back(std::move(continuation));
    // The size is read afresh while the vector grows, but the limit of 400 keeps the scan in the
    // original part, so appended copies are not copied again.
    for (std::size_t i = 0; i < history.size() && i < 400; ++i) {
        // Failed results are passed over: call 11 is a read, but also a multiple of 11 and so an
        // error.
        if (history[i].role != Role::Tool || history[i].is_error) continue;
        // A result directly follows its call in make_history, and message 0 is a user message, so
        // i - 1 is valid. Call 1, for example, is at index 3 with its result at 4. The reference
        // must not be used after the appends below, which may move the vector's storage.
        const auto& call = history[i - 1].tool_calls.front();
        if (call.name != "read_file") continue;
        Message again = history[i - 1];
        history.push_back(again);
        history.push_back(history[i]);
    }
    bool fresh = false;
    for (auto _ : state) {
        fresh = goal::has_new_tool_evidence(history);
        benchmark::DoNotOptimize(fresh);
    }
    state.counters["messages"] = static_cast<double>(history.size());
    // Shows which way the rule decided, since the time alone would not reveal a history that took
    // the other path.
    state.counters["new_evidence"] = fresh ? 1 : 0;
}

BENCHMARK(BM_AssistantLog)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UserDirections)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeLogEvidence)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewToolEvidenceRule)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
