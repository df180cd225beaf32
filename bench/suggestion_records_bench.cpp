// The next-prompt suggestion's records over a 100,000-message conversation: every message is
// checked for call/result pairing, only what fits the 16,384-character budget is serialised.
#include <benchmark/benchmark.h>

#include "coding/next_prompt_suggestion/suggestion_records.hpp"

namespace {

using quorvel::kernel::Message;
using quorvel::kernel::Role;

// Builds a synthetic conversation from groups of four messages and times turning it into
// suggestion records. In each group a user request is followed by an assistant tool call, the
// tool's result and a closing reply. The conversation is built once before the timed loop, and the
// counters report its length and the size of the last output.
std::vector<Message> long_conversation(std::size_t messages) {
    std::vector<Message> out;
    out.reserve(messages);
    std::size_t call = 0;
    // Only whole groups are added, so a call is never left without its result: 100,000 messages
    // make 25,000 groups exactly, while a request for 10 would give 8.
    while (out.size() + 4 <= messages) {
        Message user;
        user.role = Role::User;
        user.text = "please look at file " + std::to_string(out.size()) + " and fix what is broken there";
        Message calling;
        calling.role = Role::Assistant;
        calling.text = "Reading it.";
        // The call and its result share this id, and the counter keeps it unique across groups.
        const std::string id = "call-" + std::to_string(call++);
        calling.tool_calls.push_back({id, "read_file", R"({"path":"src/file.cpp","limit":200,"token":"sk-123"})"});
        Message result;
        result.role = Role::Tool;
        result.tool_call_id = id;
        // Over 25,000 groups these results come to 75 million characters.
        result.text = std::string(3'000, 'r');
        Message reply;
        reply.role = Role::Assistant;
        reply.text = "Fixed the off-by-one in the loop.";
        out.push_back(std::move(user));
        out.push_back(std::move(calling));
        out.push_back(std::move(result));
        out.push_back(std::move(reply));
    }
    return out;
}

void BM_SuggestionRecordsOfAHundredThousandMessages(benchmark::State& state) {
    const std::vector<Message> conversation = long_conversation(100'000);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto records = quorvel::coding::next_prompt_suggestion::conversation_records(conversation);
        bytes = records ? records->size() : 0;
        benchmark::DoNotOptimize(records);
    }
    state.counters["record_bytes"] = static_cast<double>(bytes);
    state.counters["messages"] = static_cast<double>(conversation.size());
}
BENCHMARK(BM_SuggestionRecordsOfAHundredThousandMessages)->Unit(benchmark::kMillisecond);

}  // namespace
