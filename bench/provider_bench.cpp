// Provider stream throughput: each dialect's parser alone over a 50 MiB recorded stream of its own
// wire format (chat completions, Responses, Anthropic messages, Ollama), the chat stream end to end
// through the provider over loopback (beside the bare transport reading it), and a whole turn whose
// every fragment is committed to the session log.
#include <benchmark/benchmark.h>

#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "capabilities/provider/anthropic/stream_parser.hpp"
#include "capabilities/provider/line_framer.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "capabilities/provider/ollama/stream_parser.hpp"
#include "capabilities/provider/responses/stream_parser.hpp"
#include "capabilities/provider/openai_chat/chat_provider.hpp"
#include "capabilities/provider/openai_chat/sse_parser.hpp"
#include "harness/agent.hpp"
#include "harness/plugins/agent_loop.hpp"
#include "harness/seams.hpp"
#include "harness/toolbox.hpp"
#include "peers/anthropic_sse.hpp"
#include "peers/chat_sse.hpp"
#include "peers/ollama_ndjson.hpp"
#include "peers/responses_sse.hpp"
#include "peers/scripted_model_server.hpp"
#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "plexus/service.hpp"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
namespace provider = capabilities::provider;
namespace chat = capabilities::provider::openai_compat;
namespace sse = test_peers::chat_sse;
namespace ev = kernel::provider::event;

// Builds synthetic model answers in memory and measures how fast they are read back, layer by
// layer: a parser fed directly, the HTTP client with no parsing, the provider as an event stream,
// and an agent turn. The 50 MiB recordings are function-local statics, built on first use and then
// shared by reference. The loopback benchmarks queue one scripted reply per iteration with the
// timer paused, then make the request that consumes it. Results go through report, which divides
// process CPU time by the recorded event count, so the layers can be compared.
constexpr std::size_t kStreamBytes = std::size_t{50} << 20;
constexpr std::size_t kSegment = 16 << 10;  // what one socket read typically brings

// A recorded answer: text deltas of a few words with some reasoning, ending like the real service.
struct Recorded {
    std::string body;
    std::size_t events = 0;
};

// Appends whole wire events until the body reaches the asked size, so it ends slightly over
// instead of cutting an event. One event in sixteen is reasoning (i = 15, 31, ...); the others
// join two words: i = 0 gives "the tokens " and i = 5 gives "and the ".
Recorded record(std::size_t bytes) {
    Recorded r;
    const char* words[] = {"the ", "provider ", "streams ", "tokens ", "quickly, ", "and ", "每个 ", "片段 "};
    for (std::size_t i = 0; r.body.size() < bytes; ++i) {
        r.body += i % 16 == 15 ? sse::reasoning_content("thinking about it ") : sse::content(std::string(words[i % 8]) + words[(i + 3) % 8]);
        ++r.events;
    }
    // The finish piece goes into the body but not into the tally, so events is the number of
    // deltas plus two.
    r.body += sse::finish("stop") + sse::usage(1200, 90000, 0) + sse::done();
    r.events += 2;  // usage and done
    return r;
}

// Callers take the reference before they start a clock; otherwise the first benchmark to run would
// be charged for generating the body.
const Recorded& recorded() {
    static const Recorded r = record(kStreamBytes);
    return r;
}

// Cuts without regard to event borders, and substr shortens the last piece. A full recording is
// longer than 50 MiB, which is 3,200 whole segments, so it makes at least 3,201.
test_peers::ScriptedReply reply_of(const std::string& body) {
    std::vector<std::string> segments;
    for (std::size_t at = 0; at < body.size(); at += kSegment) segments.push_back(body.substr(at, kSegment));
    return sse::reply(std::move(segments));
}

// Sums the CPU time of all threads in the process, so worker threads count and time spent blocked
// does not. 2 s and 500,000,000 ns come back as 2.5.
double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Call it after the loop, when iterations() is final. events and bytes are per iteration,
// cpu_seconds is the total: 3 s over 3 iterations of 1,000,000 events is 3e6 us / 3e6 = 1 us per
// event.
void report(benchmark::State& state, std::size_t events, std::size_t bytes, double cpu_seconds) {
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    state.SetItemsProcessed(static_cast<std::int64_t>(events * state.iterations()));
    state.counters["cpu_us_per_event"] =
        benchmark::Counter(cpu_seconds * 1e6 / static_cast<double>(events * state.iterations()));
}

void BM_SseParserAlone(benchmark::State& state) {
    const Recorded& r = recorded();
    std::size_t produced = 0;
    const double cpu0 = process_cpu_seconds();
    for (auto _ : state) {
        // Each pass is a complete answer with its own end, so it gets a new parser and no state
        // carries over.
        chat::SseChunkParser parser({std::make_shared<std::atomic<bool>>(false), "http://127.0.0.1/v1/chat/completions", "", 1});
        chat::Events events;
        for (std::size_t at = 0; at < r.body.size(); at += kSegment) {
            // The parser gets a view into the recording, so copying the body is not part of the
            // figure. Clearing the events after each segment keeps the list from growing to the
            // whole answer.
            parser.feed_bytes(std::string_view(r.body).substr(at, kSegment), events);
            produced += events.size();
            events.clear();
        }
        parser.end_of_body(events);
        produced += events.size();
    }
    report(state, r.events, r.body.size(), process_cpu_seconds() - cpu0);
    // Events produced per pass, to set beside the recorded tally: a parser that dropped input
    // would look fast but show a low number here.
    state.counters["events"] = static_cast<double>(produced / state.iterations());
}
BENCHMARK(BM_SseParserAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same kind of answer in another dialect: text deltas of a few words, some reasoning, the end.
template <typename TextEvent, typename ReasoningEvent>
Recorded record_dialect(TextEvent text_event, ReasoningEvent reasoning_event, std::string ending) {
    Recorded r;
    const char* words[] = {"the ", "provider ", "streams ", "tokens ", "quickly, ", "and ", "每个 ", "片段 "};
    for (std::size_t i = 0; r.body.size() < kStreamBytes; ++i) {
        r.body += i % 16 == 15 ? reasoning_event("thinking about it ") : text_event(std::string(words[i % 8]) + words[(i + 3) % 8]);
        ++r.events;
    }
    r.body += ending;
    r.events += 2;  // usage and done
    return r;
}

// Reasoning carries index 0 and text index 1, so the index changes around each reasoning delta.
const Recorded& recorded_anthropic() {
    namespace a = test_peers::anthropic_sse;
    static const Recorded r = record_dialect([](const std::string& t) { return a::text_delta(1, t); },
                                             [](const std::string& t) { return a::thinking_delta(0, t); },
                                             a::message_delta("end_turn", 90000) + a::message_stop());
    return r;
}

const Recorded& recorded_responses() {
    namespace rs = test_peers::responses_sse;
    static const Recorded r = record_dialect([](const std::string& t) { return rs::text_delta(1, "msg_1", t); },
                                             [](const std::string& t) { return rs::reasoning_delta(0, "rs_1", t); },
                                             rs::completed("resp_1", 1200, 90000));
    return r;
}

const Recorded& recorded_ollama() {
    namespace nd = test_peers::ollama_ndjson;
    // Both kinds come from one builder; reasoning is its second argument, beside empty content.
    static const Recorded r = record_dialect([](const std::string& t) { return nd::content(t); },
                                             [](const std::string& t) { return nd::content("", t); },
                                             nd::done("stop", 1200, 90000));
    return r;
}

// A dialect parser fed as the wire stream feeds it: socket-sized pieces, framed into lines.
template <typename MakeParser>
void run_dialect_parser(benchmark::State& state, const Recorded& r, MakeParser make_parser) {
    std::size_t produced = 0;
    const double cpu0 = process_cpu_seconds();
    for (auto _ : state) {
        auto parser = make_parser();
        provider::LineFramer framer;
        provider::Events events;
        // Captures parser and events by reference, so output lands in the list counted below. The
        // result tells the framer whether more lines are wanted: false once the parser has
        // finished.
        auto on_line = [&](std::string_view line) {
            parser.feed_line(line, events);
            return !parser.finished();
        };
        for (std::size_t at = 0; at < r.body.size() && !parser.finished(); at += kSegment) {
            framer.feed(std::string_view(r.body).substr(at, kSegment), on_line);
            produced += events.size();
            events.clear();
        }
        // end_of_body is for input that ran out before the parser finished; a finished parser is
        // not told again. Events still in the list are counted either way.
        if (!parser.finished()) parser.end_of_body(events);
        produced += events.size();
    }
    report(state, r.events, r.body.size(), process_cpu_seconds() - cpu0);
    state.counters["events"] = static_cast<double>(produced / state.iterations());
}

void BM_ResponsesParserAlone(benchmark::State& state) {
    run_dialect_parser(state, recorded_responses(), [] { return provider::responses::StreamParser(); });
}
BENCHMARK(BM_ResponsesParserAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AnthropicParserAlone(benchmark::State& state) {
    run_dialect_parser(state, recorded_anthropic(), [] { return provider::anthropic::StreamParser("anthropic"); });
}
BENCHMARK(BM_AnthropicParserAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OllamaParserAlone(benchmark::State& state) {
    run_dialect_parser(state, recorded_ollama(), [] { return provider::ollama::StreamParser(); });
}
BENCHMARK(BM_OllamaParserAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

// The transport alone: the same body read chunk by chunk, for what the loopback server and libcurl
// cost by themselves.
void BM_TransportOnly(benchmark::State& state) {
    const Recorded& r = recorded();
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    provider::HttpClientFactory factory;
    // The factory holds a pointer to env, so env is declared first and destroyed later.
    factory.env = &env;
    auto client = std::get<provider::HttpClientPtr>(factory.build(false, std::nullopt));
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The reply is queued before the request that consumes it. Slicing the body stays outside
        // both the timer and the CPU reading, which starts after ResumeTiming.
        server.push(reply_of(r.body));
        state.ResumeTiming();
        const double cpu0 = process_cpu_seconds();
        provider::HttpRequest req;
        req.url = server.url();
        req.body = "{}";
        auto transfer = client->send(std::move(req));
        (void)transfer->wait_headers(std::nullopt, nullptr);
        std::size_t got = 0;
        for (;;) {
            auto item = transfer->next_chunk(std::nullopt, nullptr);
            // Anything other than a chunk ends the read, whether it is the normal end or an error.
            if (item.kind != provider::HttpTransfer::BodyItem::Kind::chunk) break;
            got += item.data.size();
        }
        benchmark::DoNotOptimize(got);
        cpu += process_cpu_seconds() - cpu0;
    }
    // Nothing here parses events; the recorded count puts the transport cost on the same per-event
    // scale as the provider benchmark.
    report(state, r.events, r.body.size(), cpu);
    server.stop();
}
BENCHMARK(BM_TransportOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Runs one request to its end and returns how many events came out. A failed request returns 0, so
// it shows as a low events counter. The provider is held by reference across suspensions and must
// outlive the task; messages, tools and options live in the coroutine frame.
async::Task<std::size_t> drain_round(provider::Provider& p) {
    std::vector<kernel::Message> messages(1);
    messages[0].text = "go";
    const std::vector<kernel::ToolDef> tools;
    const provider::RequestOptions options;
    std::variant<provider::EventStreamPtr, provider::ProviderError> opened = co_await p.request(messages, tools, options);
    if (opened.index() != 0) co_return 0;
    provider::EventStreamPtr stream = std::move(std::get<0>(opened));
    std::size_t n = 0;
    for (;;) {
        std::optional<provider::StreamEvent> e = co_await stream->next();
        // An empty optional marks the end of the stream and is not counted.
        if (!e) break;
        ++n;
    }
    co_return n;
}

// The client holder options and the provider both get the address of env, so the snapshot has to
// outlive the returned provider. The callers declare env first, which destroys it after their own
// pointer.
std::shared_ptr<chat::OpenAiCompatProvider> make_provider(const test_peers::ScriptedModelServer& server, const EnvSnapshot& env) {
    provider::HttpClientHolder::Options opts;
    opts.env = &env;
    auto holder = std::get<std::shared_ptr<provider::HttpClientHolder>>(provider::HttpClientHolder::create(opts));
    chat::Settings settings = chat::new_settings("sk-bench", server.url("/v1/"), "m1");
    settings.retry_policy = provider::RetryPolicy{1ms, 2ms, 1};
    auto p = std::make_shared<chat::OpenAiCompatProvider>(std::move(settings), holder, provider::reasoning::ReasoningHistory::Include);
    p->set_env(&env);
    return p;
}

// Through the provider: async reads on the transfer's event, line framing, the parser, the stream
// contract, the watchdog and the latency record; CPU of the whole process, loopback server included.
void BM_ProviderOverLoopback(benchmark::State& state) {
    const Recorded& r = recorded();
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    auto p = make_provider(server, env);
    // Declared after the server, env and provider, so the runtime is destroyed before the objects
    // its tasks use.
    async::Runtime rt{async::RuntimeOptions{.worker_threads = 2}};
    std::size_t yielded = 0;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        server.push(reply_of(r.body));
        state.ResumeTiming();
        const double cpu0 = process_cpu_seconds();
        yielded += rt.block_on(drain_round(*p));
        cpu += process_cpu_seconds() - cpu0;
    }
    // The CPU figure adds up several threads, so it can exceed the wall time that UseRealTime
    // reports.
    report(state, r.events, r.body.size(), cpu);
    state.counters["events"] = static_cast<double>(yielded / state.iterations());
    server.stop();
}
BENCHMARK(BM_ProviderOverLoopback)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A whole turn: every text fragment is committed to the session log and published, as in a session.
void BM_TurnCommitsEveryFragment(benchmark::State& state) {
    // A tenth of the size of the other recordings, and built before the loop so that it is not
    // timed.
    const Recorded small = record(std::size_t{5} << 20);
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    auto p = make_provider(server, env);
    async::Runtime rt{async::RuntimeOptions{.worker_threads = 2}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    // The same registry object is filled into root and passed to agent::create, so both work on
    // one set of agents.
    auto registry = std::make_shared<harness::AgentRegistry>();
    (void)plexus::service::fill<harness::seams::Agents>(root, registry);
    auto toolbox = std::make_shared<harness::Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    (void)plexus::service::fill<plexus::seams::Llm>(root, std::make_shared<plexus::Provider>(p));
    (void)plexus::service::fill<plexus::seams::Tools>(root, toolbox);
    harness::LoopRow row;
    row.working_dir = "/tmp";
    row.stream_idle_ms = 60000;
    // Built once, after the agents, model and tools services are filled into root, and reused by
    // each iteration.
    auto driver = harness::agent_loop::build_driver(root, row);
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        server.push(reply_of(small.body));
        harness::AgentSpec spec;
        spec.session_id = "bench";
        Result<harness::AgentRef> created = rt.block_on(harness::agent::create(std::move(spec), registry, root));
        harness::AgentRef a = *created;
        // Creating the agent and sending the prompt happen while the timer is paused, so the
        // figure is run_turn alone. The send has to come first, as it supplies the turn's input.
        harness::agent::send(*a, "go");
        state.ResumeTiming();
        const double cpu0 = process_cpu_seconds();
        harness::TurnOutcome out = rt.block_on(driver->run_turn(a));
        cpu += process_cpu_seconds() - cpu0;
        benchmark::DoNotOptimize(out);
    }
    report(state, small.events, small.body.size(), cpu);
    server.stop();
}
BENCHMARK(BM_TurnCommitsEveryFragment)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
