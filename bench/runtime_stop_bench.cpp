// How long the stop button takes to be answered while a running turn floods the runtime with
// 100,000 engine events, against the same stop on a quiet turn.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "coding/runtime/runtime_task.hpp"
#include "support/scripted_runtime.hpp"

namespace {

using namespace quorvel;
namespace rt = coding::runtime;
namespace fe = harness::frontend;

constexpr std::size_t kFloodEvents = 100'000;

// Argument: the number of engine events queued behind the turn's start when stop is pressed.
void BM_StopDuringAFloodedTurn(benchmark::State& bench) {
    const auto flood = static_cast<std::size_t>(bench.range(0));
    double total_us = 0;
    double worst_us = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        testing::ScriptedRuntime runtime;
        auto receipt = runtime.ask<rt::DeliverReceipt>([](auto reply) {
            return rt::command::Deliver{0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                        "work", {}, std::move(reply)};
        });
        if (!receipt || !*receipt) {
            bench.SkipWithError("the turn did not start");
            break;
        }
        runtime.script->push(fe::TurnStarted{1});
        for (std::size_t i = 0; i < flood; ++i) runtime.script->push(fe::TextDelta{"streamed text of the answer "});
        bench.ResumeTiming();

        const auto pressed = std::chrono::steady_clock::now();
        auto stopped = runtime.ask<void>([](auto reply) { return rt::command::Stop{0, std::move(reply)}; });
        const double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - pressed).count();

        bench.PauseTiming();
        if (!stopped || !*stopped) bench.SkipWithError("stop was refused");
        total_us += took;
        worst_us = std::max(worst_us, took);
        runtime.send_unanswered(rt::command::Release{0});
        (void)runtime.wait_ended();
        bench.ResumeTiming();
    }
    const double runs = static_cast<double>(std::max<std::int64_t>(bench.iterations(), 1));
    bench.counters["stop_mean_us"] = total_us / runs;
    bench.counters["stop_max_us"] = worst_us;
}
BENCHMARK(BM_StopDuringAFloodedTurn)->Arg(0)->Arg(kFloodEvents)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
