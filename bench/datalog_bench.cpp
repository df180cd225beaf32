// The datalog's cost per model request on a 1,000-message conversation, beside the same request
// through a tree without the datalog row.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "base/async/runtime.hpp"
#include "base/toml/document.hpp"
#include "coding/datalog/datalog_row.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/seams.hpp"
#include "plexus/app.hpp"
#include "plexus/service.hpp"

namespace {

using namespace quorvel;

// Times one run of the model-request chain over the same 1,000-message history, with the datalog
// row mounted (argument 1) or left out (argument 0). Tree owns what a run needs: a temporary data
// folder, a runtime, an app root and, in the datalog case, the fiber the row lives on. request()
// ends the chain in a terminal that replies "ok" straight away, so no model time is counted. Turn
// events must bracket the requests; the two benchmarks differ in whether those events and the
// first request fall inside the timed loop.
std::vector<kernel::Message> conversation(std::size_t count) {
    std::vector<kernel::Message> messages;
    for (std::size_t i = 0; i < count; ++i) {
        kernel::Message m;
        m.role = i % 2 == 0 ? kernel::Role::User : kernel::Role::Assistant;
        // The index keeps the texts distinct, so storage that shares equal contents can't fold the
        // history into one entry. Message 7 is an 11-character prefix plus 400 x's.
        m.text = "message " + std::to_string(i) + ": " + std::string(400, 'x');
        messages.push_back(std::move(m));
    }
    return messages;
}

struct Tree {
    explicit Tree(bool datalog) {
        // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-datalog-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        auto dirs = std::make_shared<config::ProductDirs>();
        dirs->user_data_dir = dir;
        (void)plexus::service::fill<harness::seams::ProductDirsSeam>(root, dirs);
        if (datalog) {
            auto parsed = toml::parse("working_dir = \"" + (dir / "proj").string() + "\"\n");
            // Set only in the datalog case; the destructor reads a zero fiber as "nothing to tear
            // down".
            fiber = plexus::fiber::spawn(app.core->fibers, "datalog", "datalog");
            (void)rt.block_on(coding::datalog::datalog_row()->mount(
                root.with_fiber(fiber), plexus::RowConfig(std::make_shared<const toml::Value>(std::move(*parsed)))));
        }
    }
    // The row's fiber goes down before its folder is deleted, and while app and rt still exist,
    // since members are destroyed after this body.
    ~Tree() {
        if (fiber) plexus::fiber::tear_down(app.core->fibers, fiber);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void start_turn() { plexus::event::emit(root, harness::TurnStarting{"go", 1}); }
    void end_turn() { plexus::event::emit(root, harness::TurnEnded{}); }
    void request(const std::vector<kernel::Message>& messages, std::uint32_t step) {
        harness::LlmRequest payload;
        // The history is copied on every request, with or without the row, so this cost cancels
        // out when the two arguments are compared.
        payload.request.messages = messages;
        payload.turn = 1;
        payload.step = step;
        plexus::Terminal<harness::LlmRequestChain> model = [](harness::LlmRequest) -> plexus::Async<harness::LlmResult> {
            harness::LlmReply reply;
            reply.text = "ok";
            co_return reply;
        };
        benchmark::DoNotOptimize(
            rt.block_on(plexus::event::run_chain<harness::LlmRequestChain>(root, std::move(payload), model)));
    }

    std::filesystem::path dir;
    async::Runtime rt{async::RuntimeOptions{1}};
    // Must stay above root, which is initialised from it.
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    plexus::FiberId fiber{};
};

// A later request of a turn: the history is already in the content store, so only references
// and the record are written.
void BM_LaterRequest(benchmark::State& state) {
    Tree tree(state.range(0) != 0);
    const auto messages = conversation(1000);
    tree.start_turn();
    // Step 1 runs untimed and takes the cost of storing the history; the loop then continues the
    // same turn at steps 2, 3, 4 and so on.
    tree.request(messages, 1);
    std::uint32_t step = 2;
    for (auto _ : state) tree.request(messages, step++);
    tree.end_turn();
}
BENCHMARK(BM_LaterRequest)->Arg(0)->Arg(1)->ArgName("datalog")->Unit(benchmark::kMicrosecond);

// A turn's first request: the three files are created and the whole history is stored.
void BM_FirstRequestOfATurn(benchmark::State& state) {
    Tree tree(state.range(0) != 0);
    const auto messages = conversation(1000);
    for (auto _ : state) {
        // Opening and closing the turn is timed here, unlike in BM_LaterRequest.
        tree.start_turn();
        tree.request(messages, 1);
        tree.end_turn();
    }
}
BENCHMARK(BM_FirstRequestOfATurn)->Arg(0)->Arg(1)->ArgName("datalog")->Unit(benchmark::kMicrosecond);

}  // namespace
