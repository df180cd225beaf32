// live_view::apply_event over 100,000 streamed fragments: one long run of text, runs that switch
// between reasoning and text, and the same with a hand-over copy taken every 1,000 events; beside
// the floor of appending the same fragments to one string.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "coding/runtime/live_view_apply.hpp"

namespace {

using namespace quorvel;
namespace rt = coding::runtime;
namespace fe = harness::frontend;

constexpr std::size_t kFragments = 100'000;
// 20 bytes, so one pass over the stream carries 100,000 × 20 = 2,000,000 bytes of text.
const std::string kFragment = "some streamed words ";

// Builds the events before any timing starts. run_length is a divisor and must not be zero.
std::vector<rt::LiveEnvelope> fragments(std::size_t run_length) {
    std::vector<rt::LiveEnvelope> out;
    out.reserve(kFragments);
    for (std::size_t i = 0; i < kFragments; ++i) {
        // With run_length 50, events 0 to 49 are text, 50 to 99 reasoning, and 100 starts text
        // again. With run_length equal to kFragments the quotient stays 0, so all of it is text.
        const bool reasoning = (i / run_length) % 2 == 1;
        rt::LiveEvent event = reasoning ? rt::transcript_event(fe::ReasoningDelta{kFragment})
                                        : rt::transcript_event(fe::TextDelta{kFragment});
        // The last field carries on from the 1 that recording_view() uses: the first fragment gets
        // 2, the last 100,001.
        out.push_back(rt::LiveEnvelope{std::nullopt, std::move(event), 1, 0, i + 2});
    }
    return out;
}

// Returns a view that has already taken a SessionSwitched event, the state from which the
// fragments are applied.
rt::LiveView recording_view() {
    rt::LiveView view;
    rt::BindingHeader header;
    header.snapshot = std::make_shared<const kernel::SessionSnapshot>();
    rt::live_view::apply_event(
        view,
        rt::LiveEnvelope{header, rt::live::SessionSwitched{rt::RuntimeBinding{"/work", std::string("s"), 1}}, 1, 0, 1});
    return view;
}

void run_fragments(benchmark::State& state, std::size_t run_length, std::size_t copy_every) {
    const auto stream = fragments(run_length);
    std::size_t records = 0;
    for (auto _ : state) {
        // A new view per iteration keeps text from piling up across passes; building it is part of
        // the measured time.
        rt::LiveView view = recording_view();
        std::size_t applied = 0;
        for (const auto& envelope : stream) {
            rt::live_view::apply_event(view, envelope);
            // The zero test comes first, so a copy_every of 0 never reaches the modulo and no copy
            // is made. With 1,000 there are 100 copies per pass.
            if (copy_every != 0 && ++applied % copy_every == 0) {
                // The copy dies at the end of this block, before the next event is applied, so its
                // destruction is timed too.
                rt::LiveView copy = view;
                benchmark::DoNotOptimize(copy);
            }
        }
        records = view.recent.size();
        benchmark::DoNotOptimize(view);
    }
    state.counters["records"] = static_cast<double>(records);
    // Items are fragments, which makes the rate comparable with BM_AppendToOneString.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFragments));
}

void BM_LiveViewOneTextRun(benchmark::State& state) { run_fragments(state, kFragments, 0); }
void BM_LiveViewRunsOf50(benchmark::State& state) { run_fragments(state, 50, 0); }
void BM_LiveViewRunsOf50WithHandovers(benchmark::State& state) { run_fragments(state, 50, 1'000); }

void BM_AppendToOneString(benchmark::State& state) {
    for (auto _ : state) {
        // Starts empty with no reserve, so the string's regrowth belongs to the floor.
        std::string text;
        for (std::size_t i = 0; i < kFragments; ++i) text += kFragment;
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFragments));
}

BENCHMARK(BM_LiveViewOneTextRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveViewRunsOf50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveViewRunsOf50WithHandovers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendToOneString)->Unit(benchmark::kMillisecond);

}  // namespace
