// Row framework hot paths: service lookup through nested realms and notification dispatch.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "plexus/event.hpp"
#include "plexus/realm.hpp"
#include "plexus/service.hpp"

namespace {
std::atomic<long> allocations{0};
}  // namespace

// Counting every allocation shows the hot paths make none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace quorvel::plexus;

struct Model {
    int id = 0;
};
struct ModelSeam {
    static constexpr std::string_view name = "llm";
    using Service = Model;
};
struct Other {};
struct OtherSeam {
    static constexpr std::string_view name = "other";
    using Service = Other;
};
struct Step {
    int n = 0;
};

// root -> r1 -> r2 -> r3 -> r4
struct Chain {
    App app = context::new_root_context({}, {});
    Context realms[5] = {app.root_context(), app.root_context(), app.root_context(), app.root_context(),
                         app.root_context()};
    Chain() {
        for (int i = 1; i < 5; ++i) realms[i] = realm::create_child(realms[i - 1]);
    }
};

void report_allocations(benchmark::State& state, long before) {
    state.counters["allocs/iter"] =
        benchmark::Counter(static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_LookupThroughFourRealms(benchmark::State& state) {
    Chain chain;
    (void)service::fill<ModelSeam>(chain.realms[0], std::make_shared<Model>(Model{1}));
    // Neighbouring entries in the deeper realms, so each step of the walk misses for real.
    for (int i = 1; i < 5; ++i) (void)service::fill<OtherSeam>(chain.realms[i], std::make_shared<Other>());
    long before = allocations.load();
    for (auto _ : state) {
        auto found = service::lookup<ModelSeam>(chain.realms[4]);
        benchmark::DoNotOptimize(found);
    }
    report_allocations(state, before);
}

// The same lookup from several threads at once over one shared core: rows on every worker look
// services up all the time, so the total should grow with the threads.
void BM_LookupThroughFourRealmsShared(benchmark::State& state) {
    static Chain* chain = [] {
        auto* made = new Chain;
        (void)service::fill<ModelSeam>(made->realms[0], std::make_shared<Model>(Model{1}));
        for (int i = 1; i < 5; ++i) (void)service::fill<OtherSeam>(made->realms[i], std::make_shared<Other>());
        return made;
    }();
    for (auto _ : state) {
        auto found = service::lookup<ModelSeam>(chain->realms[4]);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EmitToHundredHandlers(benchmark::State& state) {
    Chain chain;
    long sum = 0;
    for (int i = 0; i < 100; ++i) {
        // Half at the root, half two realms above the emitter: both visibility paths are taken.
        const Context& owner = i % 2 ? chain.realms[0] : chain.realms[2];
        event::on<Step>(owner, [&sum](const Step& step) { sum += step.n; },
                        i % 10 ? Priority::normal : Priority::high);
    }
    long before = allocations.load();
    for (auto _ : state) {
        event::emit(chain.realms[4], Step{1});
    }
    report_allocations(state, before);
    benchmark::DoNotOptimize(sum);
}

void BM_FillAndWithdraw(benchmark::State& state) {
    Chain chain;
    Context row(chain.app.core, fiber::spawn(chain.app.core->fibers, "row", "row"), chain.realms[2].realm());
    auto model = std::make_shared<Model>();
    for (auto _ : state) {
        auto ticket = service::fill<ModelSeam>(row, model);
        fiber::withdraw_now(*ticket);
    }
}

}  // namespace

BENCHMARK(BM_LookupThroughFourRealms);
BENCHMARK(BM_LookupThroughFourRealmsShared)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_EmitToHundredHandlers);
BENCHMARK(BM_FillAndWithdraw);
