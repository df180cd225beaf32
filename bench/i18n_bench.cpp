// Message lookups: fixed texts (borrowed) and formatted ones, with the allocations they make.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "i18n/lookup.hpp"

namespace {
// Counts the calls of the replaced operator new in the whole process. run() reads it before and
// after its loop, so an allocation by other code in between is counted as well.
std::atomic<long> g_allocs{0};
}  // namespace

// Frees what the replaced operator new took from malloc; GCC cannot see the pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    // A request for zero bytes asks malloc for one: malloc(0) may return null, which would be
    // taken here for running out of memory.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quorvel::i18n;

// Argument 0 selects English, any other value Chinese. The lambda builds its message anew in each
// iteration, so allocations made for its arguments count as part of the lookup.
template <typename F>
void run(benchmark::State& state, F&& lookup) {
    set_ui_language(state.range(0) == 0 ? UiLanguage::English : UiLanguage::Chinese);
    // Read after the language is set, so that what the switch allocates stays out of the result.
    long before = g_allocs.load();
    for (auto _ : state) {
        UiText text = lookup();
        benchmark::DoNotOptimize(text.view().data());
    }
    state.counters["allocs/lookup"] =
        benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
    // The language outlives this call, so it goes back to English for whatever runs next.
    set_ui_language(UiLanguage::English);
}

void BM_FixedText(benchmark::State& state) { run(state, [] { return tr(Msg(MsgId(1))); }); }
BENCHMARK(BM_FixedText)->Arg(0)->Arg(1)->Iterations(1000000);

void BM_FixedTextThroughReference(benchmark::State& state) { run(state, [] { return tr(Msg(MsgId(252))); }); }
BENCHMARK(BM_FixedTextThroughReference)->Arg(0)->Arg(1)->Iterations(1000000);

void BM_FormattedText(benchmark::State& state) {
    run(state, [] { return tr(Msg(MsgId(227), {"timeout", 3u, 2u, 5u})); });
}
BENCHMARK(BM_FormattedText)->Arg(0)->Arg(1)->Iterations(1000000);

void BM_ComposedText(benchmark::State& state) {
    std::optional<std::string_view> cached("40");
    run(state, [&] { return tr_text(TextMsg(TextMsgId(703), {"done", 3u, 4u, "12s", std::uint64_t{12345}, cached})); });
}
BENCHMARK(BM_ComposedText)->Arg(0)->Arg(1)->Iterations(1000000);

}  // namespace
