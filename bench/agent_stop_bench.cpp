// Stopping an agent that still has a long queue of events: the stop takes every queued event
// through the runtime's pre-filter before it returns. The engine is a channel filled beforehand
// that ends when it is told to stop, so the figure is the drain, not a model's speed.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <utility>

#include "base/async/runtime.hpp"
#include "coding/runtime/agent_stop.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::coding::runtime;
namespace fe = harness::frontend;

constexpr std::size_t kQueuedEvents = 5000;

// Queued events first; the stop command ends its stream once they are read.
class BenchStopEngine final : public Engine {
public:
    BenchStopEngine() {
        auto [sender, receiver] = async::make_unbounded_channel<KernelEvent>();
        for (std::size_t i = 0; i + 1 < kQueuedEvents; ++i) {
            if (i % 5 == 4) {
                fe::Usage usage;
                usage.used_tokens = static_cast<std::uint32_t>(i);
                (void)sender.try_send(usage);
            } else {
                (void)sender.try_send(fe::TextDelta{"token "});
            }
        }
        (void)sender.try_send(fe::TurnFinished{kernel::StopReason::Cancelled, 1, std::nullopt});
        sender_.emplace(std::move(sender));
        receiver_.emplace(std::move(receiver));
    }
    bool send_command(EngineCommand command) override {
        if (std::holds_alternative<fe::Close>(command)) sender_.reset();
        return true;
    }
    async::Receiver<KernelEvent>& events() override { return *receiver_; }

private:
    std::optional<async::Sender<KernelEvent>> sender_;
    std::optional<async::Receiver<KernelEvent>> receiver_;
};

void BM_StopDrainingQueuedEvents(benchmark::State& state) {
    async::Runtime runtime;
    ManualClock clock;
    std::size_t drained_code = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto channels = new_runtime_channels();
        RuntimeState runtime_state(std::move(channels.runtime), async::make_unbounded_channel<WakeupRequest>().second);
        runtime_state.parts.emplace();
        runtime_state.clock = &clock;
        runtime_state.engine = std::make_unique<BenchStopEngine>();
        state.ResumeTiming();
        const StopOutcome outcome = runtime.block_on(stop_active_agent(runtime_state));
        drained_code = outcome.end_code;
        benchmark::DoNotOptimize(outcome);
    }
    state.counters["queued_events"] = static_cast<double>(kQueuedEvents);
    state.counters["end_code"] = static_cast<double>(drained_code);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueuedEvents));
}
// The drain runs on the runtime's threads, so wall time is the measure.
BENCHMARK(BM_StopDrainingQueuedEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
