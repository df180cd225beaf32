// describe_self over a large tree: the "all" and "overview" reports with 300 registered tools,
// 60 visible seams and a page of row self-descriptions.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "harness/operations.hpp"
#include "harness/plugins/self_knowledge_row.hpp"
#include "harness/toolbox.hpp"
#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"
#include "harness/agent.hpp"
#include "harness/seams.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::harness;

// The 57 entries are the template argument range for BenchSeam, so this array and the index
// sequence in BigTree have to change together. An index past the end fails to compile, because the
// lookup happens in a constant expression. With the three seams BigTree fills by hand, the total
// is 60.
constexpr std::array<std::string_view, 57> kBenchSeamNames{"bench-seam-00", "bench-seam-01", "bench-seam-02", "bench-seam-03", "bench-seam-04", "bench-seam-05", "bench-seam-06", "bench-seam-07", "bench-seam-08", "bench-seam-09", "bench-seam-10", "bench-seam-11", "bench-seam-12", "bench-seam-13", "bench-seam-14", "bench-seam-15", "bench-seam-16", "bench-seam-17", "bench-seam-18", "bench-seam-19", "bench-seam-20", "bench-seam-21", "bench-seam-22", "bench-seam-23", "bench-seam-24", "bench-seam-25", "bench-seam-26", "bench-seam-27", "bench-seam-28", "bench-seam-29", "bench-seam-30", "bench-seam-31", "bench-seam-32", "bench-seam-33", "bench-seam-34", "bench-seam-35", "bench-seam-36", "bench-seam-37", "bench-seam-38", "bench-seam-39", "bench-seam-40", "bench-seam-41", "bench-seam-42", "bench-seam-43", "bench-seam-44", "bench-seam-45", "bench-seam-46", "bench-seam-47", "bench-seam-48", "bench-seam-49", "bench-seam-50", "bench-seam-51", "bench-seam-52", "bench-seam-53", "bench-seam-54", "bench-seam-55", "bench-seam-56"};

// Each N makes a separate type, which lets fill, taking the seam as a template argument, be called
// for 57 different seams without writing out 57 structs.
template <std::size_t N>
struct BenchSeam {
    // The view points into a string literal, so it stays valid for the whole run.
    static constexpr std::string_view name = kBenchSeamNames[N];
    using Service = int;
};

// The fold over the comma operator makes one fill call per index, in ascending order. Index 3, for
// instance, fills "bench-seam-03" with a shared int holding 3. The cast to void drops each result.
template <std::size_t... I>
void fill_bench_seams(const plexus::Context& ctx, std::index_sequence<I...>) {
    (static_cast<void>(plexus::service::fill<BenchSeam<I>>(ctx, std::make_shared<int>(static_cast<int>(I)))), ...);
}

class BenchTool final : public kernel::AgentTool {
public:
    explicit BenchTool(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    // Built anew on each call, so a report that asks for it pays for the concatenation inside the
    // timed loop.
    std::string description() const override {
        return "Does the " + name_ + " thing to a file.\nA second line with the arguments explained at some length.";
    }
    // nlohmann reads a list of string-keyed pairs as an object, so this is {"type":"object"} and
    // not an array.
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    std::string permission_key(std::string_view) const override { return {}; }
    // The co_return is what makes this body a coroutine, as the awaitable return type needs; the
    // arguments are ignored.
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        co_return kernel::ToolResult{};
    }

private:
    std::string name_;
};

struct BigTree {
    plexus::App app = plexus::context::new_root_context({}, {});
    // Declared after app because it is obtained from it; members are destroyed in reverse, so the
    // context goes before the app.
    plexus::Context root = app.root_context();

    BigTree() {
        auto toolbox = std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
        // The names run from tool_0 to tool_299, so no two tools collide.
        for (int i = 0; i < 300; ++i)
            static_cast<void>(seams::toolbox_insert(*toolbox, "bench", std::make_shared<BenchTool>("tool_" + std::to_string(i))));
        auto operations = std::make_shared<plexus::OperationsRegistry>();
        // Each entry carries a 400-character body of one letter, from 'a' for knob-0 to 't' for
        // knob-19. The modulo matters only if the count grows past 26.
        for (int i = 0; i < 20; ++i)
            operations::add(*operations, Description{"knob-" + std::to_string(i),
                                                     std::string(400, static_cast<char>('a' + i % 26)), i,
                                                     DescriptionKind::Knob});
        // The toolbox and the operations registry are fully populated before they are published on
        // the root context.
        static_cast<void>(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        static_cast<void>(plexus::service::fill<plexus::seams::Operations>(root, operations));
        static_cast<void>(plexus::service::fill<seams::Agents>(root, std::make_shared<AgentRegistry>()));
        fill_bench_seams(root, std::make_index_sequence<57>{});
    }
};

// The tree is built once per call, before the loop, so only the describe call and the destruction
// of its string are timed.
void BM_DescribeSelf(benchmark::State& state, std::string_view aspect) {
    BigTree tree;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string report = self_knowledge::describe(tree.root, aspect);
        bytes = report.size();
        benchmark::DoNotOptimize(report);
    }
    // A plain counter, not a rate: it shows the size of the last report, which helps to read the
    // two timings against each other.
    state.counters["report_bytes"] = static_cast<double>(bytes);
}

// The second macro argument only names the case; the quoted string is what reaches the function as
// aspect.
BENCHMARK_CAPTURE(BM_DescribeSelf, all, "all")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DescribeSelf, overview, "overview")->Unit(benchmark::kMicrosecond);

}  // namespace
