// 100,000 engine events through a coding runtime's task to its front end and an envelope sink,
// with the latency of the commands a front end sends meanwhile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "coding/runtime/runtime_task.hpp"
#include "support/scripted_runtime.hpp"

namespace {

using namespace quorvel;
namespace rt = coding::runtime;
namespace fe = harness::frontend;

// Pushes a prepared script of events through a scripted runtime and measures how fast they come
// out at both ends. A consumer task on that runtime drains the front end's channel and then the
// sink's, while a separate thread may keep asking for the configuration and timing each answer.
// The benchmark thread pushes the script, waits for the consumer's flag, stops the asker and only
// then reads the results. Counts shared between threads are atomic; the latencies belong to the
// asker until it is joined.
constexpr std::size_t kEvents = 100'000;

// A turn's worth of typical traffic, repeated: streamed text, a tool call with output, usage.
fe::FrontEndEvent event_at(std::size_t i) {
    switch (i % 5) {
        case 0: return fe::TextDelta{"some streamed text of the model's answer "};
        case 1: return fe::ToolStarted{"call-" + std::to_string(i), "read_file", R"({"path":"src/main.cpp"})"};
        case 2: return fe::ToolOutput{"read_file", std::string(200, 'x')};
        // The finished call takes the id of the call started two events earlier: event 3 closes
        // "call-1", event 8 closes "call-6".
        case 3: return fe::ToolCallFinished{"call-" + std::to_string(i - 2), std::string(400, 'y'), {}, false};
        default: return fe::Usage{1, 1, 1200, 80, 900, 200'000, 24'000, 0.12f};
    }
}

struct Consumed {
    std::atomic<std::size_t> envelopes{0};
    std::atomic<std::size_t> events{0};
    // Envelopes whose engine event is the very object the front end's event refers to.
    std::atomic<std::size_t> shared_payloads{0};
};

// Reads the front end's events and the sink's envelopes until `expected` of each arrived.
async::Task<void> consume(async::Receiver<rt::LiveEvent>& events, async::Receiver<rt::LiveEnvelope>& envelopes,
                          std::size_t expected, Consumed& consumed) {
    // Addresses in order of arrival, kept only to be compared and never followed. An event without
    // a kernel event leaves a null, which keeps the positions aligned.
    std::vector<const rt::KernelEvent*> seen;
    seen.reserve(expected);
    // The events are read to the end first, so that seen is complete when the envelopes are
    // compared. The envelopes can wait meanwhile because their channel is unbounded.
    while (consumed.events.load() < expected) {
        auto next = co_await events.recv();
        // A closed channel ends the task with its counts short; the caller still sets its done
        // flag, so the benchmark does not wait forever.
        if (!next) co_return;
        seen.push_back(rt::transcript_kernel_event(*next));
        consumed.events.fetch_add(1);
    }
    while (consumed.envelopes.load() < expected) {
        auto next = co_await envelopes.recv();
        if (!next) co_return;
        // The position is taken before the count goes up: the nth envelope is held against the nth
        // event, which relies on both channels keeping the same order.
        const std::size_t at = consumed.envelopes.load();
        if (at < seen.size() && seen[at] && rt::transcript_kernel_event(next->event) == seen[at])
            consumed.shared_payloads.fetch_add(1);
        consumed.envelopes.fetch_add(1);
    }
}

// Expects ascending values and picks one without interpolating. With 9 values and p = 0.5, 4.5 is
// cut to index 4, the middle one; the min keeps p = 1 inside the range.
double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

// Argument 1: a front end sends commands while the events stream through; 0: events alone.
void BM_EngineEventsThroughTheTask(benchmark::State& bench) {
    const bool with_commands = bench.range(0) != 0;
    std::vector<double> latencies_us;
    double shared = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        auto [sink, envelopes] = async::make_unbounded_channel<rt::LiveEnvelope>();
        testing::ScriptedRuntimeOptions options;
        // The lambda is mutable because it gives its sink away, so it can serve one runtime only.
        options.prepare = [sink = std::move(sink)](rt::RuntimeState& state) mutable {
            state.ends.emitter.envelope_sink = std::move(sink);
        };
        testing::ScriptedRuntime runtime(std::move(options));
        Consumed consumed;
        std::atomic<bool> consumer_done{false};
        // The coroutine reaches its captures through this closure, so the closure and the locals
        // it refers to must live until consumer_done is set.
        auto consumer = [&]() -> async::Task<void> {
            co_await consume(runtime.front_end->live_events, envelopes, kEvents, consumed);
            consumer_done.store(true);
        };
        runtime.runtime.spawn(consumer(), "bench-consumer");
        // Built ahead, so that making the strings is not timed.
        std::vector<fe::FrontEndEvent> script;
        script.reserve(kEvents);
        for (std::size_t i = 0; i < kEvents; ++i) script.push_back(event_at(i));
        bench.ResumeTiming();

        // A front end asks for the configuration again and again while the events stream through.
        std::atomic<bool> flooding{with_commands};
        // Without commands the flag is already false, so the thread ends at once and no latency is
        // recorded.
        std::thread asker([&] {
            while (flooding.load()) {
                const auto sent = std::chrono::steady_clock::now();
                // Waits for the reply before the next round, so one command is under way at a time
                // and the latency covers the whole round trip.
                auto answer = runtime.ask<std::shared_ptr<rt::RuntimeConfig>>(
                    [](auto reply) { return rt::command::CurrentConfig{0, std::move(reply)}; });
                const auto took = std::chrono::steady_clock::now() - sent;
                if (!answer) break;
                latencies_us.push_back(std::chrono::duration<double, std::micro>(took).count());
            }
        });
        for (auto& event : script) runtime.script->push(std::move(event));
        while (!consumer_done.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        flooding.store(false);
        // The join comes before anything reads latencies_us, which has no lock, and before the
        // runtime used by the thread goes away.
        asker.join();

        bench.PauseTiming();
        // Overwritten on each pass, so the counter shows the last one; 1.0 means every envelope
        // shared its event's object.
        shared = static_cast<double>(consumed.shared_payloads.load()) / static_cast<double>(kEvents);
        runtime.send_unanswered(rt::command::Release{0});
        (void)runtime.wait_ended();
        bench.ResumeTiming();
    }
    // percentile needs the order, and the maximum is taken from the back.
    std::sort(latencies_us.begin(), latencies_us.end());
    bench.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(kEvents) * static_cast<double>(bench.iterations()),
                           benchmark::Counter::kIsRate);
    bench.counters["commands"] = static_cast<double>(latencies_us.size());
    bench.counters["cmd_p50_us"] = percentile(latencies_us, 0.50);
    bench.counters["cmd_p99_us"] = percentile(latencies_us, 0.99);
    bench.counters["cmd_max_us"] = latencies_us.empty() ? 0 : latencies_us.back();
    bench.counters["shared_payload_ratio"] = shared;
}
BENCHMARK(BM_EngineEventsThroughTheTask)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
